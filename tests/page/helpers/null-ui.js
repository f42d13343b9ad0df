'use strict';
// The page's collaborators above the scripts under test (the panels, the frame loop, the status
// bar and the commit coordinator) as recorders, shared by every page helper so that no helper
// invents its own stand-ins or runs a second way of doing their work.
//   const ui = createNullUi();
//   loadScripts(names, { globals: { ...ui.globals } });
//   ui.calls      every call in order, as [name, ...args]
//   ui.statuses   { message, tone, options } per status sentence; ui.messages the sentences alone
//   ui.commits    the options of each commit; ui.renders the argument of each render request
function createNullUi() {
  const calls = [];
  const statuses = [];
  const messages = [];
  const commits = [];
  const renders = [];
  const globals = {
    refreshAllPanels: () => { calls.push(['refreshAllPanels']); },
    requestRender: (layout) => {
      calls.push(['requestRender', layout]);
      renders.push(layout);
    },
    setStatus: (message, options) => {
      calls.push(['setStatus', message, options]);
      const opts = options || {};
      statuses.push({ message: String(message), tone: opts.tone, options: opts });
      messages.push(String(message));
    },
    commitStateChange: (options) => {
      calls.push(['commitStateChange', options]);
      commits.push({ ...(options || {}) });
    },
  };
  return { globals, calls, statuses, messages, commits, renders };
}

module.exports = { createNullUi };
