import { X } from "lucide-react";
import { useEffect } from "react";
import { useAppState, useController } from "../controller/react";
import { TOAST_MS, type Toast } from "../ui/toastQueue";

function ToastItem({ toast, onClose }: { toast: Toast; onClose: (id: number) => void }) {
  useEffect(() => {
    const timer = window.setTimeout(() => onClose(toast.id), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [toast.id, onClose]);
  return (
    <div
      className={`toast toast-${toast.tone}`}
      onPointerMove={(event) => {
        // A toast stands over the report's bottom right: moving the mouse over it clears the
        // view (a layout change under a resting pointer moves nothing and keeps it).
        // Its close button is left to its click.
        if (event.target instanceof Element && event.target.closest("button")) return;
        if (event.pointerType === "mouse" && (event.movementX !== 0 || event.movementY !== 0)) onClose(toast.id);
      }}
    >
      <span className="toast-text">{toast.text}</span>
      <button type="button" className="icon-button" aria-label="Закрыть уведомление" title="Закрыть уведомление" onClick={() => onClose(toast.id)}>
        <X aria-hidden="true" size={15} />
      </button>
    </div>
  );
}

export function ToastStack() {
  const controller = useController();
  const toasts = useAppState((state) => state.ui.toasts);
  return (
    <div className="toast-stack" aria-live="polite">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onClose={controller.closeToast} />
      ))}
    </div>
  );
}
