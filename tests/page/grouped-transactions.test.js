'use strict';
// The grouped transactions dialog: filter, sort, pages of six, selection across pages,
// the Op column, removal as one undo step and the export hand-over.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPanelsPage, makeTx, addr } = require('./helpers/panels-page');

const nid = (n) => `ethereum:${addr(n)}`;
const FLOW = `${nid(1)}->${nid(2)}`;
const plain = (value) => JSON.parse(JSON.stringify(value));

function dialogPage(rows, options) {
  const page = loadPanelsPage(options);
  page.setTransactions(rows);
  page.fn('bindContextPanelEvents')({});
  page.fn('selectEdge')(FLOW);
  page.$('edgeViewGroupedTxBtn').click();
  page.rowIds = () => [...page.$('edgeTransactionsList').querySelectorAll('tr.edge-tx-row')]
    .map((row) => row.querySelector('input').getAttribute('aria-label').replace('Select transaction ', ''));
  page.modal = () => page.eval('edgeTransactionsModalState');
  return page;
}

const thirteen = () => Array.from({ length: 13 }, (_, i) => makeTx(i + 1, 1, 2, { txHash: `h${String(i + 1).padStart(2, '0')}` }));

test('thirteen rows page as 6, 6 and 1, the end marker only on the last page', () => {
  const page = dialogPage(thirteen());
  assert.equal(page.$('edgeTransactionsModal').hidden, false);
  assert.equal(page.$('edgeTransactionsSummary').textContent, '13 transactions represented by this flow.');
  const pages = [];
  for (let i = 0; i < 3; i += 1) {
    pages.push({
      rows: page.rowIds().length,
      marker: Boolean(page.$('edgeTransactionsList').querySelector('.edge-tx-end')),
      number: page.$('edgeTransactionsList').querySelector('.edge-tx-page').title,
    });
    page.$('edgeTransactionsList').querySelector('.edge-tx-next').click();
  }
  assert.deepEqual(pages, [
    { rows: 6, marker: false, number: '1 of 3' },
    { rows: 6, marker: false, number: '2 of 3' },
    { rows: 1, marker: true, number: '3 of 3' },
  ]);
  assert.equal(page.$('edgeTransactionsList').querySelector('.edge-tx-next').disabled, true);
});

test('search without matches keeps the table, page 1 of 1 and a disabled export', () => {
  const page = dialogPage(thirteen());
  const search = page.$('edgeTxSearchInput');
  search.value = 'no such thing';
  search.dispatchEvent(new page.window.Event('input', { bubbles: true }));
  const list = page.$('edgeTransactionsList');
  assert.equal(list.querySelector('.edge-tx-empty').textContent, 'No grouped transactions match the current filters.');
  assert.equal(list.querySelector('.edge-tx-empty td').colSpan, 7);
  assert.equal(list.querySelector('.edge-tx-page').title, '1 of 1');
  assert.equal(list.querySelector('.edge-tx-export').disabled, true);
  assert.ok(page.$('edgeTxSearchInput'), 'the search field is drawn again');
  search.value = 'h1';
  page.$('edgeTxSearchInput').value = 'H1';
  page.$('edgeTxSearchInput').dispatchEvent(new page.window.Event('input', { bubbles: true }));
  assert.deepEqual(page.rowIds(), ['h10', 'h11', 'h12', 'h13'], 'case-insensitive search by hash');
});

test('sorting: newest, amount high with exact texts and commas, rows without amount as 0', () => {
  const rows = [
    makeTx(1, 1, 2, { txHash: 'small', valueExact: '999', value: 999 }),
    makeTx(2, 1, 2, { txHash: 'big', valueExact: '1,000.5', value: undefined }),
    makeTx(3, 1, 2, { txHash: 'none', valueExact: '', value: undefined }),
    makeTx(4, 1, 2, { txHash: 'neg', valueExact: '-5', value: -5 }),
  ];
  const page = dialogPage(rows);
  const setSort = (value) => {
    page.modal().sort = value;
    page.fn('renderGroupedTransactionsModalView')();
    return plain(page.fn('getGroupedTransactionsFilteredRows')().map((tx) => tx.txHash));
  };
  assert.deepEqual(setSort('amount-desc'), ['big', 'small', 'none', 'neg']);
  assert.deepEqual(setSort('amount-asc'), ['neg', 'none', 'small', 'big']);
  assert.deepEqual(setSort('newest'), ['neg', 'none', 'big', 'small']);
  assert.deepEqual(setSort('oldest'), ['small', 'big', 'none', 'neg']);
});

test('shift-click selects a range across pages; select-all spans all filtered rows', () => {
  const page = dialogPage(thirteen());
  const list = page.$('edgeTransactionsList');
  const rowCheck = (hash) => [...list.querySelectorAll('tr.edge-tx-row input')]
    .find((box) => box.getAttribute('aria-label') === `Select transaction ${hash}`);
  rowCheck('h03').click();
  list.querySelector('.edge-tx-next').click();
  rowCheck('h09').dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, shiftKey: true }));
  const selected = () => plain(page.eval('orderedSelectedGroupedRows()').map((tx) => tx.txHash));
  assert.deepEqual(selected(), ['h03', 'h04', 'h05', 'h06', 'h07', 'h08', 'h09']);
  assert.equal(list.querySelector('.edge-tx-selected-count').textContent, '7 selected');
  const all = list.querySelector('thead input');
  assert.equal(all.indeterminate, true);
  all.checked = true;
  all.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  assert.equal(selected().length, 13);
  assert.equal(page.$('edgeTransactionsList').querySelector('thead input').checked, true);
  // A row click outside the inputs toggles it.
  page.$('edgeTransactionsList').querySelector('tr.edge-tx-row td.edge-tx-time').click();
  assert.equal(selected().length, 12);
});

test('removing selected rows is one undo step; the dialog keeps its view and selection of survivors', () => {
  const page = dialogPage(thirteen());
  const modal = page.modal();
  const rows = modal.rows;
  modal.selectedRows.add(rows[0]);
  modal.selectedRows.add(rows[1]);
  page.fn('renderGroupedTransactionsModalView')();
  [...page.$('edgeTransactionsList').querySelectorAll('.edge-tx-footer button')]
    .find((button) => button.textContent === 'Remove selected (2)').click();
  assert.equal(page.$('deleteTransactionModal').hidden, false);
  assert.equal(page.$('deleteTransactionMessage').textContent, 'This will remove 2 selected transactions from this graph.');
  page.commits.length = 0;
  page.$('confirmDeleteTransactionBtn').click();
  assert.equal(page.$('deleteTransactionModal').hidden, true);
  assert.equal(page.lastStatus(), 'Removed 2 transactions from graph.');
  assert.equal(page.modal().rows.length, 11);
  assert.equal(page.modal().selectedRows.size, 0);
  assert.equal(page.state.graph.edges.get(FLOW).count, 11);
  assert.deepEqual(page.commits.map((c) => c.recordHistory), [true], 'one undo step');
  assert.equal(page.state.ui.pendingDeleteTransactionIds.length, 0);
});

test('removing a single row and then the last row of a flow', () => {
  const page = dialogPage([makeTx(1, 1, 2, { txHash: `0x${'ab'.repeat(32)}`, valueExact: '2.5', value: 2.5 })]);
  page.$('edgeTransactionsList').querySelector('.edge-tx-remove').click();
  assert.equal(page.$('deleteTransactionMessage').textContent,
    `This will remove transaction 0xabababab...abababab (2.5 ETH) from this graph.`);
  page.$('cancelDeleteTransactionBtn').click();
  assert.equal(page.state.ui.pendingDeleteTransactionId, '');
  assert.equal(page.$('deleteTransactionMessage').textContent, 'This will remove the selected transaction from this graph.');
  page.$('edgeTransactionsList').querySelector('.edge-tx-remove').click();
  page.$('confirmDeleteTransactionBtn').click();
  assert.equal(page.lastStatus(), 'Removed 0xabababab...abababab from graph.');
  assert.equal(page.state.graph.edges.has(FLOW), false, 'the flow is gone');
  assert.equal(page.$('edgeTransactionsSummary').textContent, 'No single transactions available for this flow in the current filtered view.');
  assert.equal(page.$('edgeTransactionsList').textContent, 'No rows to display.');
  assert.equal(page.fn('removeGroupedTransactionFromGraphById')('t1'), false);
  assert.equal(page.lastStatus(), 'Transaction row is no longer available.');
});

test('Op column: steps of multi-operation hashes, tooltips with totals', () => {
  const hash = `0x${'cd'.repeat(32)}`;
  const page = dialogPage([
    makeTx(1, 1, 2, { txHash: hash, logIndex: '5' }),
    makeTx(2, 1, 2, { txHash: hash, logIndex: '1' }),
    makeTx(3, 1, 2),
  ]);
  const headers = [...page.$('edgeTransactionsList').querySelectorAll('thead th')].map((th) => th.textContent);
  assert.deepEqual(headers.slice(1, 3), ['Op', 'Tx Hash']);
  const badges = [...page.$('edgeTransactionsList').querySelectorAll('tr.edge-tx-row')].map((row) => {
    const badge = row.querySelector('.edge-tx-op-badge');
    return badge ? [badge.textContent, badge.title] : null;
  });
  assert.deepEqual(badges, [['[A2]', 'Operation A2 of 2'], ['[A1]', 'Operation A1 of 2'], null]);
});

test('export hands the filtered rows to the export bridge and reports its outcome', async () => {
  const calls = [];
  const outcomes = [{ saved: true, canceled: false, path: '/inv/exports/x.csv' }, { saved: false, canceled: true }, 'bad disk'];
  const page = dialogPage(thirteen(), {
    globals: {
      buildTransactionsCsv: (rows, options) => { calls.push({ rows: rows.length, chainCode: options.chainCode }); return 'csv'; },
      saveTextExport: async (text, name, type, kind, category) => {
        calls.push({ name: /^tavlo-grouped-transactions-.+\.csv$/.test(name), type, kind, category });
        const next = outcomes.shift();
        if (typeof next === 'string') throw next;
        return next;
      },
      formatExportDestination: (result, name) => result.path || name,
      buildExportTimestamp: () => '20260102-030405',
    },
  });
  const exportCsv = page.fn('exportGroupedTransactionsCsv');
  await exportCsv(page.modal().rows, page.modal().edge);
  assert.equal(page.lastStatus(), 'Grouped transactions exported to /inv/exports/x.csv.');
  assert.deepEqual(calls.slice(0, 2), [{ rows: 13, chainCode: 'evm' }, { name: true, type: 'text/csv', kind: 'csv', category: 'transactions' }]);
  await exportCsv(page.modal().rows, page.modal().edge);
  assert.equal(page.lastStatus(), 'Grouped transaction export canceled.');
  await exportCsv(page.modal().rows, page.modal().edge);
  assert.equal(page.lastStatus(), 'Grouped transaction export failed: bad disk');
  await exportCsv([], null);
  assert.equal(page.lastStatus(), 'No grouped transactions to export.');
});
