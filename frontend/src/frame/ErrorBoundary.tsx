import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  /** What the failed part was, for the fallback's line. */
  area: string;
  children: ReactNode;
  className?: string;
}

interface State {
  failed: boolean;
}

/** Keeps the rest of the page when one part fails to render; "Показать снова" tries again. */
export class ErrorBoundary extends Component<Props, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(error, info.componentStack);
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className={`render-error${this.props.className ? ` ${this.props.className}` : ""}`}>
        <p>{`Не удалось показать ${this.props.area}`}</p>
        <button type="button" className="button" onClick={() => this.setState({ failed: false })}>
          Показать снова
        </button>
      </div>
    );
  }
}
