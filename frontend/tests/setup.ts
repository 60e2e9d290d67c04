// jsdom has no 2D canvas; the page treats a missing context as nothing to draw.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
