// A screen that the first view of the page does not show lives in a file of its own: the first
// file carries only the frame, the tree and the report table. It is fetched when first opened (or
// when prefetched shortly after the first render), so opening it later stays instant (and works
// when the program's files can no longer be fetched).

import { createElement, use, type ComponentType } from "react";

interface Screen<P> {
  (props: P): ReturnType<typeof createElement>;
  /** Starts fetching the screen's file; resolves once it is there or has failed. */
  prefetch(): Promise<void>;
}

/**
 * A component drawn from a file fetched on demand. It suspends while the file arrives (a Suspense
 * boundary above shows its fallback); a file that failed to arrive for a render is thrown to the
 * error boundary above, and the next render (the boundary's "Показать снова") fetches it again. A
 * prefetch that failed leaves no trace: the first render simply fetches again.
 */
export function screen<P extends object>(load: () => Promise<ComponentType<P>>): Screen<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<void> | null = null;
  let attempt: Promise<void> | null = null;
  let failed = false;
  let failure: unknown = null;
  const fetchFile = () =>
    (pending ??= load().then(
      (component) => {
        loaded = component;
      },
      (error: unknown) => {
        pending = null;
        throw error;
      },
    ));
  const Shown = (props: P) => {
    if (!loaded) {
      if (failed) {
        failed = false;
        throw failure instanceof Error ? failure : new Error("Не удалось загрузить окно");
      }
      attempt ??= fetchFile().then(
        () => {
          attempt = null;
        },
        (error: unknown) => {
          attempt = null;
          failed = true;
          failure = error;
        },
      );
      use(attempt);
    }
    return createElement(loaded!, props);
  };
  Shown.prefetch = () => fetchFile().catch(() => undefined);
  return Shown;
}
