'use strict';
// Timers under the test's control: callbacks run only when tick() moves the clock past their time,
// in time order (ties in the order they were set). For pages whose timing a test checks.
function createFakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setTimeout(callback, ms = 0, ...args) {
      const id = nextId++;
      timers.set(id, { at: now + Math.max(0, Number(ms) || 0), callback, args });
      return id;
    },
    clearTimeout(id) { timers.delete(id); },
    tick(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, timer] of timers) {
          if (timer.at <= end && (!due || timer.at < due.timer.at)) due = { id, timer };
        }
        if (!due) break;
        timers.delete(due.id);
        now = due.timer.at;
        due.timer.callback(...due.timer.args);
      }
      now = end;
    },
    get pending() { return timers.size; },
  };
}

module.exports = { createFakeClock };
