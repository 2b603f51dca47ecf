// When the unfiltered Live Scan list and the counters are drawn under a stream of results. Pure: no DOM.
//
// At a few results a second every result is drawn in the frame after it arrives. Under a flood (more
// results between two frames than FLOOD_RESULTS) most rows on screen show a new result in every frame
// anyway, and drawing them is the dearest part of a frame, so the list is drawn at most every
// STRIDE-th frame. The counters (tiles, totals, top countries, map pings) are the next dearest part: a
// frame that draws the list under a flood leaves them for the next frame, which does not draw it, so no
// frame carries both. Each draw still puts the newest results at the top, and neither part is ever more
// than MAX_DEFER_MS behind: frames that come late (a busy machine) do not stretch the wait.
export const FLOOD_RESULTS = 4;
export const STRIDE = 2;
export const MAX_DEFER_MS = 50;

export class StreamCadence {
  constructor() {
    this.reset();
  }

  // A new scan: its first rows and counters are drawn at once.
  reset() {
    this.frame = 0;
    this.drawnFrame = -Infinity;
    this.drawnAt = -Infinity;
    this.drawnCount = 0;
    this.flooded = false;
    this.countersAt = -Infinity;
  }

  // Called once per frame that has new results: whether to draw the list now. `count` is the number of
  // results so far, `now` the frame's time in ms.
  shouldDraw(count, now) {
    this.frame += 1;
    const waiting = count - this.drawnCount;
    this.flooded = waiting > FLOOD_RESULTS;
    return !this.flooded || this.frame - this.drawnFrame >= STRIDE || now - this.drawnAt >= MAX_DEFER_MS;
  }

  drawn(count, now) {
    this.drawnFrame = this.frame;
    this.drawnAt = now;
    this.drawnCount = count;
  }

  // Whether the counters wait for the next frame: only in a frame that draws the list under a flood, and
  // only while they were drawn less than MAX_DEFER_MS ago.
  holdCounters(drawsList, now) {
    return drawsList && this.flooded && now - this.countersAt < MAX_DEFER_MS;
  }

  countersDrawn(now) {
    this.countersAt = now;
  }
}
