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

export function positionalPlan(shown, next) {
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
