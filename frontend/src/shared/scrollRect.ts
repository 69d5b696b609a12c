// The size a virtualised list takes for its scroller before measuring it: the window's, which no
// scroller of the page exceeds. Its first drawing then holds every row that can be in view (a
// short list all of them, so the measurement right after changes nothing), not none until that
// measurement and a second drawing.
export function initialScrollRect(): { width: number; height: number } {
  if (typeof window === "undefined") return { width: 0, height: 0 };
  return { width: window.innerWidth, height: window.innerHeight };
}
