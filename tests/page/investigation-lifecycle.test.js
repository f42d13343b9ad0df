'use strict';
// Investigation timers, the save pipeline, recovery modes and the close request, driven by a fake
// clock and a fake host that records every command.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadInvestigationPage, createGate, settleAll } = require('./helpers/investigation-page');

const WRITE = 'tavlo_write_investigation_recovery';
const SAVE = 'tavlo_save_investigation';
const DELETE = 'tavlo_delete_investigation_recovery';
const FINISH = 'tavlo_finish_close';

function fileCommands(host) {
  return host.calls.filter((c) => [WRITE, SAVE, DELETE, FINISH].includes(c[0]));
}

test('timers: journal and autosave deadlines', async (t) => {
  await t.test('two edits 50 ms apart: one journal write at 100 ms, one save 450 ms after the second', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.edit();
    await p.clock.advance(50);
    p.edit();
    await p.clock.advance(1000);
    const steps = fileCommands(p.host).map((c) => [c[0], c[2], c[1].dirtyRevision ?? c[1].expectedDirtyRevision]);
    // The save's own journal step finds revision 2 already written and sends nothing.
    assert.deepEqual(steps, [[WRITE, 100, 2], [SAVE, 500, undefined], [DELETE, 500, 2]]);
    assert.equal(p.state.io.investigationDirty, false);
    assert.equal(p.state.ui.investigationRecoveryWrittenPath, '');
  });

  await t.test('ten seconds of typing: a journal write about every second, then one 350 ms after the last key', async () => {
    const p = loadInvestigationPage();
    p.state.settings.autoSaveWorkspace = false;
    p.openCase();
    for (let ms = 0; ms < 10000; ms += 50) {
      p.edit({ textEditing: true });
      await p.clock.advance(50);
    }
    await p.clock.advance(2000);
    const times = p.host.named(WRITE).map((c) => c[2]);
    const gaps = times.slice(1, -1).map((time, i) => time - times[i]);
    assert.ok(times.length >= 9 && times.length <= 11, `writes at ${times}`);
    for (const gap of gaps) assert.ok(gap >= 950 && gap <= 1100, `gap ${gap} in ${times}`);
    assert.ok(times[times.length - 1] > 9950 && times[times.length - 1] <= 9950 + 350, `last write ${times.at(-1)}`);
    assert.equal(p.host.named(SAVE).length, 0);
    // After a pause, one keystroke is journalled 350 ms later.
    p.edit({ textEditing: true });
    await p.clock.advance(349);
    assert.equal(p.host.named(WRITE).length, times.length);
    await p.clock.advance(1);
    assert.equal(p.host.named(WRITE).length, times.length + 1);
  });

  await t.test('a non-typing change during a typing burst turns the timer into a fixed 100 ms one', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.edit({ textEditing: true });
    await p.clock.advance(200);
    p.edit();
    await p.clock.advance(150);
    assert.deepEqual(p.host.named(WRITE).map((c) => c[2]), [300]);
  });

  await t.test('with frames drawn: the journal is written right after the frame, one write in flight, the latest next', async () => {
    const p = loadInvestigationPage({ frames: true });
    p.state.settings.autoSaveWorkspace = false;
    p.openCase();
    const gate = createGate();
    const answer = p.host.handlers[WRITE];
    p.host.handlers[WRITE] = (args, index) => (index === 0 ? gate.promise.then(() => answer(args)) : answer(args));
    p.edit();
    assert.equal(p.host.named(WRITE).length, 0, 'nothing before the frame');
    await p.frames.draw();
    assert.deepEqual(p.host.named(WRITE).map((c) => [c[1].dirtyRevision, c[2]]), [[1, 0]], 'written at the frame, not after the fixed delay');
    // Three more changes, each with its frame, while the first write is still in flight.
    for (let i = 0; i < 3; i += 1) {
      p.edit();
      await p.frames.draw();
      await p.clock.advance(10);
    }
    assert.equal(p.host.named(WRITE).length, 1, 'no second write while one is in flight');
    gate.open();
    await settleAll();
    await p.clock.advance(200);
    assert.deepEqual(p.host.named(WRITE).map((c) => c[1].dirtyRevision), [1, 4], 'then one write, of the latest revision');
    assert.equal(p.persistence.captures.filter((g) => g > 1).length, 1, 'the snapshot is built once for the coalesced changes');
    assert.equal(p.frames.pending(), 0);
    assert.deepEqual(p.clock.pending(), []);
  });

  await t.test('without a frame (a hidden window) the fixed delay still writes the journal, once', async () => {
    const p = loadInvestigationPage({ frames: true });
    p.state.settings.autoSaveWorkspace = false;
    p.openCase();
    p.edit();
    await p.clock.advance(99);
    assert.equal(p.host.named(WRITE).length, 0);
    await p.clock.advance(1);
    assert.deepEqual(p.host.named(WRITE).map((c) => c[2]), [100]);
    await p.frames.draw();
    assert.equal(p.host.named(WRITE).length, 1, 'the late frame writes nothing more');
  });

  await t.test('autosave fires once, 450 ms after the last of several changes', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    for (const wait of [200, 200, 0]) {
      p.edit();
      await p.clock.advance(wait);
    }
    await p.clock.advance(449);
    assert.equal(p.host.named(SAVE).length, 0);
    await p.clock.advance(1);
    assert.deepEqual(p.host.named(SAVE).map((c) => c[2]), [850]);
    await p.clock.advance(2000);
    assert.equal(p.host.named(SAVE).length, 1);
  });

  await t.test('a save falling due while the user moves the view waits for the gesture to end; the journal does not', async () => {
    const p = loadInvestigationPage();
    let moving = false;
    p.global.isViewGestureUnderWay = () => moving;
    p.openCase();
    p.edit();
    await p.clock.advance(200);
    moving = true;
    await p.clock.advance(1800);
    assert.deepEqual(fileCommands(p.host).map((c) => [c[0], c[2]]), [[WRITE, 100]], 'journalled, not saved, mid-gesture');
    moving = false;
    await p.clock.advance(100);
    assert.deepEqual(fileCommands(p.host).map((c) => [c[0], c[2]]), [[WRITE, 100], [SAVE, 2050], [DELETE, 2050]], 'saved at the next look after it');
    // A pan's view change is stored at its release: saved 450 ms later, with nothing lost.
    p.edit();
    moving = true;
    await p.clock.advance(300);
    p.edit();
    moving = false;
    await p.clock.advance(1000);
    const last = fileCommands(p.host).slice(3).map((c) => [c[0], c[2], c[1].dirtyRevision ?? c[1].expectedDirtyRevision]);
    assert.deepEqual(last, [[WRITE, 2200, 2], [WRITE, 2500, 3], [SAVE, 2850, undefined], [DELETE, 2850, 3]]);
    assert.equal(p.state.io.investigationDirty, false);
    assert.deepEqual(p.clock.pending(), []);
  });

  await t.test('a gesture begun while a save writes its journal holds the file write until it ends, at most 3 s', async () => {
    for (const [name, endAt, saveAt] of [['released', 1500, 1550], ['never released', null, 3450]]) {
      const p = loadInvestigationPage();
      let moving = false;
      p.global.isViewGestureUnderWay = () => moving;
      const answer = p.host.handlers[WRITE];
      p.host.handlers[WRITE] = (args) => {
        moving = true;
        return answer(args);
      };
      p.openCase();
      p.edit({ skipInvestigationRecovery: true });
      if (endAt !== null) {
        await p.clock.advance(endAt);
        moving = false;
      }
      await p.clock.advance(5000);
      assert.deepEqual(fileCommands(p.host).map((c) => [c[0], c[2]]), [[WRITE, 450], [SAVE, saveAt], [DELETE, saveAt]], name);
      assert.equal(p.state.io.investigationDirty, false, name);
    }
  });

  await t.test('autosave off: implicit flushes only journal; an explicit flush writes the file', async () => {
    const p = loadInvestigationPage();
    p.state.settings.autoSaveWorkspace = false;
    p.openCase();
    p.edit();
    await p.clock.advance(5000);
    assert.deepEqual(p.host.names(), [WRITE]);
    p.edit();
    await p.call('flushPendingInvestigationSave');
    assert.deepEqual(p.host.names(), [WRITE, WRITE]);
    assert.equal(p.state.io.investigationDirty, true);
    assert.equal(await p.call('flushPendingInvestigationSave', { explicit: true }), true);
    assert.deepEqual(p.host.names(), [WRITE, WRITE, SAVE, DELETE]);
    assert.equal(p.state.io.investigationDirty, false);
  });

  await t.test('autosave off stops only the automatic saves: a save asked for (as before an export) writes the file', async () => {
    const p = loadInvestigationPage();
    p.state.settings.autoSaveWorkspace = false;
    p.openCase();
    p.edit();
    assert.equal(await p.call('saveCurrentInvestigation', { silent: true }), true);
    assert.deepEqual(p.host.names(), [WRITE, SAVE, DELETE]);
    assert.equal(p.state.io.investigationDirty, false);
    // An autosave armed before the switch was turned off only journals when it fires.
    p.state.settings.autoSaveWorkspace = true;
    p.edit();
    p.state.settings.autoSaveWorkspace = false;
    await p.clock.advance(5000);
    assert.deepEqual(p.host.names(), [WRITE, SAVE, DELETE, WRITE]);
    assert.equal(p.state.io.investigationDirty, true);
  });
});

test('save pipeline', async (t) => {
  await t.test('journal, then file, then journal delete with the saved revision; generation stays the revision', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.edit();
    p.edit();
    assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), true);
    const steps = fileCommands(p.host).map((c) => [c[0], c[1].dirtyRevision ?? c[1].expectedDirtyRevision ?? null]);
    assert.deepEqual(steps, [[WRITE, 2], [SAVE, null], [DELETE, 2]]);
    const [, saveArgs] = p.host.named(SAVE)[0];
    assert.equal(saveArgs.snapshot, p.host.named(WRITE)[0][1].snapshot, 'one envelope for journal and file');
    assert.equal(saveArgs.path, '/cases/Case');
    assert.equal(p.state.ui.investigationSavedRevision, 2);
    assert.equal(p.persistence.generation, 2);
    assert.equal(p.state.io.investigationLastSavedAt, '1700000100');
    assert.ok(p.statuses.some((s) => s.message === 'Saved investigation "Case".'));
  });

  await t.test('journal and file get the pieces the envelope was joined from, taken where it was built', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    // An envelope made of pieces, paired with them where it is built, as the app state does.
    p.global.captureAppStorageSnapshotForGeneration = (g) => {
      const pieces = ['{"version":4,', `"generation":${g},`, '"workspaces":[{"id":1}]}'];
      p.state.ui.persistenceAppSnapshotPieces = pieces;
      return pieces.join('');
    };
    for (const revision of [1, 2]) {
      p.edit();
      assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), true);
      for (const name of [WRITE, SAVE]) {
        const [, args, , options] = p.host.named(name).at(-1);
        const pieces = options && options.pieces && options.pieces.snapshot;
        assert.ok(Array.isArray(pieces), `${name} ${revision}: pieces given`);
        assert.equal(pieces.join(''), args.snapshot, `${name} ${revision}: the pieces of this very text`);
        assert.equal(JSON.parse(args.snapshot).generation, revision, `${name} ${revision}`);
      }
    }
    // Without pieces from the build, the text goes alone.
    p.global.captureAppStorageSnapshotForGeneration = (g) => {
      p.state.ui.persistenceAppSnapshotPieces = null;
      return JSON.stringify({ version: 4, generation: g, workspaces: [{ id: 1 }] });
    };
    p.edit();
    assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), true);
    assert.equal(p.host.named(WRITE).at(-1)[3], undefined);
    assert.equal(p.host.named(SAVE).at(-1)[3], undefined);
  });

  await t.test('an edit that arrives while the file is written keeps the journal and schedules again', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    const gate = createGate();
    const answer = p.host.handlers[SAVE];
    p.host.handlers[SAVE] = (args) => gate.promise.then(() => answer(args));
    p.edit();
    const saving = p.call('saveCurrentInvestigation', { explicit: true });
    await settleAll();
    p.edit();
    gate.open();
    assert.equal(await saving, true);
    assert.equal(p.host.named(DELETE).length, 0, 'journal kept');
    assert.equal(p.state.io.investigationDirty, true);
    p.host.handlers[SAVE] = answer;
    await p.clock.advance(1000);
    const steps = fileCommands(p.host).map((c) => [c[0], c[1].dirtyRevision ?? c[1].expectedDirtyRevision ?? null]);
    assert.deepEqual(steps, [[WRITE, 1], [SAVE, null], [WRITE, 2], [SAVE, null], [DELETE, 2]]);
    assert.equal(p.state.io.investigationDirty, false);
  });

  await t.test('journal failure: an autosave leaves the file alone; an explicit save still writes it and warns', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.host.handlers[WRITE] = () => { throw 'Could not write investigation recovery data: No space left on device'; };
    p.edit();
    assert.equal(await p.call('saveCurrentInvestigation', { silent: true, requireOpen: true }), false);
    assert.equal(p.host.named(SAVE).length, 0);
    assert.equal(p.state.io.investigationDirty, true);
    assert.ok(p.statuses.some((s) => s.message === 'Investigation recovery error: Could not write investigation recovery data: No space left on device'));

    assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), true);
    assert.equal(p.host.named(SAVE).length, 1);
    assert.equal(p.state.io.investigationDirty, false);
    assert.ok(p.statuses.some((s) => s.tone === 'warn' && s.message.includes('No space left on device')));
  });

  await t.test('a failing file write reports the host sentence and stays dirty with the journal in place', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.host.handlers[SAVE] = () => { throw 'Could not write investigation file: Permission denied'; };
    p.edit();
    assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), false);
    assert.equal(p.state.io.investigationDirty, true);
    assert.equal(p.host.named(DELETE).length, 0);
    assert.equal(p.statuses.at(-1).message, 'Investigation save error: Could not write investigation file: Permission denied');
  });

  await t.test('saves never overlap: a second save waits for the first', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    const gate = createGate();
    let inFlight = 0;
    let maxInFlight = 0;
    p.host.handlers[SAVE] = async (args) => {
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await gate.promise;
      inFlight -= 1;
      return { path: args.path, name: 'Case', savedAt: '1' };
    };
    p.edit();
    const first = p.call('saveCurrentInvestigation', { explicit: true });
    await settleAll();
    p.edit();
    const second = p.call('saveCurrentInvestigation', { explicit: true });
    await settleAll();
    assert.equal(p.host.named(SAVE).length, 1);
    gate.open();
    assert.deepEqual([await first, await second], [true, true]);
    assert.equal(maxInFlight, 1);
    assert.equal(p.host.named(SAVE).length, 2);
  });

  await t.test('a journal answer with a higher revision marks it written; the same revision is not sent twice', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.host.handlers[WRITE] = () => ({ dirtyRevision: 9 });
    p.edit();
    assert.equal(await p.call('writePendingInvestigationRecovery'), true);
    assert.equal(p.state.ui.investigationRecoveryWrittenRevision, 9);
    assert.equal(await p.call('writeInvestigationRecoverySnapshot', '{}', 5, '/cases/Case'), true);
    assert.equal(p.host.named(WRITE).length, 1);
  });
});

test('background write failures: one autosave warning, again only after a write succeeded', async (t) => {
  const READ_ONLY = 'Could not write investigation recovery data: Read-only file system (os error 30)';
  const DISK_FULL = 'Could not write investigation file: No space left on device (os error 28)';
  const cases = [
    { name: 'read-only folder: journal and file fail', failing: [WRITE, SAVE], message: READ_ONLY },
    { name: 'full disk: the journal fits, the file does not', failing: [SAVE], message: DISK_FULL },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = loadInvestigationPage();
      p.openCase();
      const answers = { ...p.host.handlers };
      const fail = () => {
        p.host.handlers[WRITE] = c.failing.includes(WRITE) ? () => { throw READ_ONLY; } : answers[WRITE];
        p.host.handlers[SAVE] = c.failing.includes(SAVE) ? () => { throw DISK_FULL; } : answers[SAVE];
      };
      const problems = () => p.statuses.filter((s) => s.tone === 'warn' || s.tone === 'error').map((s) => s.message);
      fail();
      for (let i = 0; i < 3; i += 1) {
        p.edit();
        await p.clock.advance(1000);
      }
      // A tab switch flushes the same way, and says nothing new either.
      p.edit();
      await p.call('flushPendingInvestigationSave');
      assert.ok(p.host.named(c.failing[0]).length >= 4, 'every edit tried again');
      assert.deepEqual(problems(), [`Investigation autosave warning: ${c.message}`]);
      assert.equal(p.state.io.investigationDirty, true);

      // The folder is writable again: the next autosave succeeds quietly; a later failure is news.
      p.host.handlers[WRITE] = answers[WRITE];
      p.host.handlers[SAVE] = answers[SAVE];
      p.edit();
      await p.clock.advance(1000);
      assert.equal(p.state.io.investigationDirty, false);
      fail();
      p.edit();
      await p.clock.advance(1000);
      p.edit();
      await p.clock.advance(1000);
      assert.deepEqual(problems(), [`Investigation autosave warning: ${c.message}`, `Investigation autosave warning: ${c.message}`]);
    });
  }
});

test('recovery modes: what each one blocks', async () => {
  const rows = [
    // mode, edit taken, implicit save writes, explicit save writes, autosave armed, journal written
    ['', true, true, true, true, true],
    ['pending', false, false, false, false, false],
    ['protected', false, false, false, false, false],
    ['recovered', true, false, true, false, true],
  ];
  for (const [mode, editTaken, implicitSaves, explicitSaves, autosaves, journals] of rows) {
    const p = loadInvestigationPage();
    p.openCase();
    p.state.ui.investigationRecoveryMode = mode;
    assert.equal(p.edit(), editTaken, `${mode || 'none'}: edit`);
    assert.equal(p.state.ui.investigationAutosaveTimerId !== null, autosaves, `${mode || 'none'}: autosave timer`);
    p.state.io.investigationDirty = true;
    p.call('clearScheduledInvestigationAutosave');
    p.call('clearScheduledInvestigationRecovery');
    assert.equal(await p.call('writePendingInvestigationRecovery'), journals, `${mode || 'none'}: journal`);
    await p.call('saveCurrentInvestigation', { silent: true, requireOpen: true });
    assert.equal(p.host.named(SAVE).length > 0, implicitSaves, `${mode || 'none'}: implicit save`);
    p.host.calls.length = 0;
    p.state.ui.investigationRecoveryMode = mode;
    p.state.io.investigationDirty = true;
    await p.call('saveCurrentInvestigation', { explicit: true, silent: true });
    assert.equal(p.host.named(SAVE).length > 0, explicitSaves, `${mode || 'none'}: explicit save`);
  }
});

test('an explicit save in recovered mode ends the mode and deletes the journal', async () => {
  const p = loadInvestigationPage();
  p.openCase();
  p.state.ui.investigationRecoveryMode = 'recovered';
  p.call('resetInvestigationDirtyTracking', 7);
  p.state.ui.investigationSavedRevision = 0;
  p.state.io.investigationDirty = true;
  p.state.ui.investigationRecoveryWrittenRevision = 7;
  p.state.ui.investigationRecoveryWrittenPath = '/cases/Case';
  assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), true);
  assert.deepEqual(p.host.names(), [SAVE, DELETE]);
  assert.equal(p.host.named(DELETE)[0][1].expectedDirtyRevision, 7);
  assert.equal(p.state.ui.investigationRecoveryMode, '');
});

test('leaving an investigation', async (t) => {
  const rows = [
    ['pending', 'Resolve the available recovery data before changing investigations.'],
    ['protected', 'Resolve the available recovery data before changing investigations.'],
    ['recovered', 'Recovered changes must be saved explicitly before changing investigations.'],
  ];
  for (const [mode, reason] of rows) {
    await t.test(`close in ${mode} mode is refused with the real reason`, async () => {
      const p = loadInvestigationPage();
      p.openCase();
      p.state.ui.investigationRecoveryMode = mode;
      p.state.io.investigationDirty = true;
      assert.equal(await p.call('closeCurrentInvestigationFlow'), false);
      assert.equal(p.statuses.at(-1).message, `Investigation close error: ${reason}`);
      assert.equal(p.state.io.investigationPath, '/cases/Case');
    });
  }

  await t.test('a dirty investigation whose save fails stays open, naming the save failure', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.host.handlers[SAVE] = () => { throw 'Could not write investigation file: Read-only file system'; };
    p.edit();
    assert.equal(await p.call('closeCurrentInvestigationFlow'), false);
    assert.equal(p.statuses.at(-1).message,
      'Investigation close error: Current investigation could not be saved. Could not write investigation file: Read-only file system');
    assert.equal(p.state.io.investigationPath, '/cases/Case');
    assert.equal(p.state.io.investigationDirty, true);
  });

  await t.test('with autosave off, closing still writes the file, then installs the blank shell', async () => {
    const p = loadInvestigationPage();
    p.state.settings.autoSaveWorkspace = false;
    p.openCase();
    p.edit();
    assert.equal(await p.call('closeCurrentInvestigationFlow'), true);
    assert.deepEqual(fileCommands(p.host).map((c) => c[0]), [WRITE, SAVE, DELETE]);
    assert.equal(p.state.io.investigationPath, '');
    assert.equal(p.persistence.restored.at(-1).blank, 'Workspace 1');
    assert.equal(p.statuses.at(-1).message, 'Closed investigation.');
  });
});

test('open is transactional and installs dirty tracking and recovery state', async (t) => {
  const good = JSON.stringify({ version: 4, workspaces: [{ id: 1 }, { id: 2 }] });
  const cases = [
    ['an empty file', '   ', 'Investigation open error: Investigation file is empty.'],
    ['not an app state', '{"hello":1}', 'Investigation open error: Investigation file is not compatible with this version.'],
  ];
  for (const [label, snapshot, message] of cases) {
    await t.test(`${label} leaves the open investigation bound to its own path`, async () => {
      const p = loadInvestigationPage();
      p.openCase('/cases/Old');
      p.host.handlers.tavlo_open_investigation = (args) => ({ path: args.path, name: 'New', snapshot, savedAt: '1', recovery: null });
      assert.equal(await p.call('openRecentInvestigation', '/cases/New'), false);
      assert.equal(p.statuses.at(-1).message, message);
      assert.equal(p.state.io.investigationPath, '/cases/Old');
      assert.equal(p.persistence.restored.length, 0);
    });
  }

  await t.test('a folder that no longer exists reports the host sentence and stays in the recent list', async () => {
    const p = loadInvestigationPage({ dom: true });
    p.host.handlers.tavlo_open_investigation = () => { throw 'Investigation folder does not exist.'; };
    p.call('rememberInvestigation', { name: 'Gone', path: '/cases/Gone' });
    assert.equal(await p.call('openRecentInvestigation', '/cases/Gone'), false);
    assert.equal(p.statuses.at(-1).message, 'Investigation open error: Investigation folder does not exist.');
    assert.equal(p.call('getInvestigationRecents')[0].path, '/cases/Gone');
  });

  await t.test('opening requests the workspace window three times, one of them 160 ms later', async () => {
    const p = loadInvestigationPage({ dom: true });
    p.host.handlers.tavlo_pick_investigation_folder = () => ({ path: '/cases/B', name: 'B', snapshot: good, savedAt: '5', recovery: null });
    p.persistence.generation = 4;
    assert.equal(await p.call('openInvestigationFlow'), true);
    await settleAll();
    assert.equal(p.host.named('tavlo_enter_workspace_window').length, 2);
    await p.clock.advance(160);
    assert.equal(p.host.named('tavlo_enter_workspace_window').length, 3);
    assert.equal(p.state.io.investigationPath, '/cases/B');
    assert.equal(p.state.io.investigationDirty, false);
    assert.equal(p.state.ui.investigationDirtyRevision, p.persistence.generation);
    assert.equal(p.statuses.at(-1).message, 'Opened investigation "B".');
  });
});

test('close request', async (t) => {
  await t.test('two close requests in quick succession give one finish', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.edit();
    const first = p.call('handleDesktopCloseRequest');
    const second = p.call('handleDesktopCloseRequest');
    assert.deepEqual([await first, await second], [true, true]);
    assert.equal(await p.call('handleDesktopCloseRequest'), true);
    assert.deepEqual(fileCommands(p.host).map((c) => c[0]), [WRITE, SAVE, DELETE, FINISH]);
  });

  const rows = [
    // mode, dirty, commands expected before the finish
    ['pending', true, []],
    ['protected', true, []],
    ['recovered', true, [WRITE]],
    ['', false, []],
  ];
  for (const [mode, dirty, before] of rows) {
    await t.test(`mode "${mode}" ${dirty ? 'dirty' : 'clean'}: ${before.join(', ') || 'nothing'} then finish`, async () => {
      const p = loadInvestigationPage();
      p.openCase();
      p.state.ui.investigationRecoveryMode = mode;
      p.state.ui.investigationDirtyRevision = 3;
      p.state.io.investigationDirty = dirty;
      assert.equal(await p.call('handleDesktopCloseRequest'), true);
      assert.deepEqual(fileCommands(p.host).map((c) => c[0]), [...before, FINISH]);
    });
  }

  await t.test('a failing save keeps the window open; a second request after the cause is fixed closes it', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    const answer = p.host.handlers[SAVE];
    p.host.handlers[SAVE] = () => { throw 'Could not write investigation file: Permission denied'; };
    p.edit();
    assert.equal(await p.call('handleDesktopCloseRequest'), false);
    assert.ok(p.statuses.some((s) => s.message === 'Tavlo Viewer stayed open because the investigation could not be saved.'));
    assert.equal(p.host.named(FINISH).length, 0);
    p.host.handlers[SAVE] = answer;
    assert.equal(await p.call('handleDesktopCloseRequest'), true);
    assert.equal(p.host.named(FINISH).length, 1);
  });

  await t.test('recovered changes that cannot be journalled keep the window open and never touch the file', async () => {
    const p = loadInvestigationPage();
    p.openCase();
    p.state.ui.investigationRecoveryMode = 'recovered';
    p.host.handlers[WRITE] = () => { throw 'Could not write investigation recovery data: Permission denied'; };
    p.edit();
    assert.equal(await p.call('handleDesktopCloseRequest'), false);
    assert.ok(p.statuses.some((s) => s.message === 'Tavlo Viewer stayed open because recovered changes could not be written safely.'));
    assert.equal(p.host.named(SAVE).length, 0);
    assert.equal(p.host.named(FINISH).length, 0);
  });

  await t.test('a failing finish is reported and the next request may try again', async () => {
    const p = loadInvestigationPage();
    p.host.handlers[FINISH] = () => { throw 'Could not close Tavlo Viewer: gone'; };
    assert.equal(await p.call('handleDesktopCloseRequest'), false);
    assert.equal(p.statuses.at(-1).message, 'Could not close Tavlo Viewer safely: Could not close Tavlo Viewer: gone');
    p.host.handlers[FINISH] = () => null;
    assert.equal(await p.call('handleDesktopCloseRequest'), true);
  });
});

test('outside the desktop runtime nothing reaches a host', async () => {
  const p = loadInvestigationPage({ desktop: false });
  assert.equal(p.call('isDesktopInvestigationRuntime'), false);
  await assert.rejects(p.call('invokeInvestigationCommand', 'tavlo_finish_close'), /desktop application/);
  assert.equal(p.edit(), false);
  assert.equal(await p.call('saveCurrentInvestigation', { explicit: true }), false);
  assert.equal(await p.call('storeBytesInInvestigationFile', [1, 2], 'a.bin'), null);
});
