// Which row element of a list shows which result after a render, and which elements move. Pure: no DOM.
//
// A row that already shows a result that stays in the list keeps it and, if it has to, moves; a row whose
// result leaves takes one of the new results. Moving a row is a change of where it is, not of what it
// shows, so under a stream (the newest result on top, every other row one place down) a render writes
// and moves only the rows of the new results instead of writing every row with the result of the row
// above it. When keeping results would cost more than writing the rows in place (a new order in which
// most rows would move), the rows keep their places and take the results that now belong there.

// shown: the result each row shows now, top to bottom (undefined for a row that must be written again).
// next: the results to show, top to bottom.
// Returns, for each place of `next`: `from`, the index in `shown` of the row that goes there, or -1 for
// a row to be made; `stay`, true when that row need not move (the rows that stay keep their order, the
// others are put before the row of the following place). Rows of `shown` that `from` does not name are
// removed.
export function planRows(shown, next) {
  const keyed = keyedPlan(shown, next);
  return cost(keyed, shown, next) <= cost(null, shown, next) ? keyed : positionalPlan(shown, next);
}

// What a plan costs the page: every row written, moved or made is one row laid out and painted again.
// null stands for the positional plan.
export function cost(plan, shown, next) {
  const p = plan || positionalPlan(shown, next);
  let n = 0;
  p.from.forEach((from, i) => {
    if (from < 0 || shown[from] !== next[i] || !p.stay[i]) n += 1;
  });
  return n;
}

function positionalPlan(shown, next) {
  const from = next.map((_, i) => (i < shown.length ? i : -1));
  return { from, stay: from.map((f) => f >= 0) };
}

function keyedPlan(shown, next) {
  const index = new Map();
  shown.forEach((result, i) => {
    if (result !== undefined && !index.has(result)) index.set(result, i);
  });
  const from = new Array(next.length).fill(-1);
  next.forEach((result, i) => {
    const at = index.get(result);
    if (at === undefined) return;
    index.delete(result); // a result listed twice keeps its row once
    from[i] = at;
  });
  // The rows whose results leave take the new ones, in order; any left over are removed.
  const taken = new Set(from);
  const free = [];
  shown.forEach((_, i) => {
    if (!taken.has(i)) free.push(i);
  });
  let f = 0;
  for (let i = 0; i < next.length && f < free.length; i++) if (from[i] < 0) from[i] = free[f++];
  return { from, stay: longestRising(from) };
}

// Marks the longest run of places whose rows (from ≥ 0) are in rising order in `shown`: those rows keep
// their relative order, so only the others have to move. O(n log n).
function longestRising(from) {
  const tails = []; // tails[k]: place ending the best rising run of length k + 1 found so far
  const before = new Array(from.length).fill(-1);
  from.forEach((value, i) => {
    if (value < 0) return;
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (from[tails[mid]] < value) lo = mid + 1;
      else hi = mid;
    }
    before[i] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = i;
  });
  const stay = new Array(from.length).fill(false);
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = before[i]) stay[i] = true;
  return stay;
}

// The plan of a list whose rows never move in the document and are placed on screen by a number each
// (their CSS order, rising top to bottom). Under a stream the new results come on top and every other
// result keeps its place relative to the others, so the rows of the results that leave take the new
// results and numbers below every number shown, and no other row changes at all. Any other change (the
// rows were to be written again, or come from another order) keeps the rows whose results stay and
// numbers every row again from 0.
//
// shown: the result each row shows now, top to bottom; numbers: each row's number now (rising), or null
// for a list not numbered yet; top: the lowest number given so far; next: the results to show, top to
// bottom. Returns `from` (as for planRows: the index in `shown` of the row for each place, -1 for a row
// to be made), `numbers`, the number of the row at each place, `top`, the lowest of them, and `shift`,
// how many places the rows that keep their results went down (0 unless a stream).
export function planNumbered(shown, numbers, top, next) {
  const stream = numbers && streamFrom(shown, next);
  if (!stream) {
    return { from: keyedPlan(shown, next).from, numbers: next.map((_, i) => i), top: 0, shift: 0 };
  }
  const { from, fresh } = stream;
  // Every place new (more results than rows arrived at once): each row takes the result of its place and
  // keeps its number, so no row changes place.
  if (fresh === next.length && from.every((f) => f >= 0)) return { from, numbers: from.map((f) => numbers[f]), top, shift: 0 };
  const first = top - fresh;
  return { from, numbers: from.map((f, i) => (i < fresh ? first + i : numbers[f])), top: first, shift: fresh };
}

// When `next` is a stream of `shown` (new results on top, then results of `shown` in the order shown):
// the row for each place, the rows of the results that leave taking the new ones, and how many places
// at the top are new. Else null.
function streamFrom(shown, next) {
  const index = new Map();
  shown.forEach((result, i) => {
    if (result !== undefined && !index.has(result)) index.set(result, i);
  });
  let fresh = 0;
  while (fresh < next.length && !index.has(next[fresh])) fresh += 1;
  const from = new Array(next.length).fill(-1);
  let previous = -1;
  for (let i = fresh; i < next.length; i++) {
    const at = index.get(next[i]);
    if (at === undefined || at <= previous) return null;
    index.delete(next[i]);
    from[i] = at;
    previous = at;
  }
  const taken = new Set(from);
  const free = [];
  shown.forEach((_, i) => {
    if (!taken.has(i)) free.push(i);
  });
  for (let i = 0; i < fresh && i < free.length; i++) from[i] = free[i];
  return { from, fresh };
}
