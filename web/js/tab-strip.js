// The strip of terminal tabs in the header: it never wraps the header; tabs keep a usable width
// (titles cut with an ellipsis) and, when they do not all fit, the strip scrolls sideways by its
// arrows or the mouse wheel. Used on the page's thread only.
export class TabStrip {
  constructor(strip, tabs) {
    this.strip = strip;
    this.tabs = tabs;
    this.back = strip.querySelector('.tabs-scroll[data-step="-1"]');
    this.forward = strip.querySelector('.tabs-scroll[data-step="1"]');
    for (const button of [this.back, this.forward]) {
      button.addEventListener('click', () => this.step(Number(button.dataset.step)));
    }
    tabs.addEventListener('scroll', () => this.update(), { passive: true });
    tabs.addEventListener('wheel', (event) => {
      if (!this.overflowing() || Math.abs(event.deltaX) > Math.abs(event.deltaY)) return;
      event.preventDefault();
      tabs.scrollLeft += event.deltaY;
    }, { passive: false });
    new ResizeObserver(() => this.update()).observe(tabs);
    new MutationObserver(() => this.update()).observe(tabs, { childList: true });
    this.update();
  }

  overflowing() {
    return this.tabs.scrollWidth > this.tabs.clientWidth + 1;
  }

  // One tab's width to the left (-1) or right (1): the next tab cut at that edge comes into view.
  step(direction) {
    const bar = this.tabs.getBoundingClientRect();
    const cut = [...this.tabs.children].map((tab) => tab.getBoundingClientRect())
      .filter((box) => (direction > 0 ? box.right > bar.right + 1 : box.left < bar.left - 1));
    if (cut.length === 0) return;
    const target = direction > 0 ? cut[0] : cut[cut.length - 1];
    this.tabs.scrollLeft += direction > 0 ? target.right - bar.right : target.left - bar.left;
    // At once, not at the scroll event: a click that reached the end leaves its arrow disabled.
    this.update();
  }

  // Shows the arrows only while the tabs do not fit, each usable while there is more that way.
  update() {
    const overflowing = this.overflowing();
    this.strip.dataset.overflow = String(overflowing);
    this.back.disabled = !overflowing || this.tabs.scrollLeft <= 0;
    this.forward.disabled = !overflowing || this.tabs.scrollLeft + this.tabs.clientWidth >= this.tabs.scrollWidth - 1;
  }
}
