(function () {
  var errors = [];
  window.addEventListener('error', function (e) { errors.push(String(e.message)); });
  var check = document.getElementById('selfcheck');
  try {
    var table = document.getElementById('species');
    var heads = Array.prototype.slice.call(table.tHead.rows[0].cells);
    var body = table.tBodies[0];
    var rows = Array.prototype.slice.call(body.rows);
    var names = heads.map(function (h) { return h.textContent; });
    var verdictCol = names.indexOf('verdict');
    // Verdicts sort from the surest: tag, likely, doubtful.
    var verdictRank = { tag: 0, likely: 1, doubtful: 2 };
    // A field as a number: the table writes "nan", "inf" and "-inf", and an
    // empty field where a value does not exist (NaN here).
    function numberOf(t) {
      if (t === '' || t === 'nan') return NaN;
      if (t === 'inf' || t === '-inf') return t === 'inf' ? Infinity : -Infinity;
      return Number(t);
    }
    function sortBy(col, descending) {
      var byVerdict = col === verdictCol;
      var numeric = byVerdict || rows.every(function (r) {
        var t = r.cells[col].textContent;
        return t === '' || t === 'nan' || !isNaN(numberOf(t));
      });
      var keyed = Array.prototype.slice.call(body.rows).map(function (r, i) {
        var t = r.cells[col].textContent;
        var key = byVerdict ? (t in verdictRank ? verdictRank[t] : 3) : numeric ? numberOf(t) : t;
        return { row: r, key: key, i: i };
      });
      keyed.sort(function (a, b) {
        // An empty field or nan is no value: last, whichever the direction.
        var am = numeric && isNaN(a.key), bm = numeric && isNaN(b.key);
        if (am !== bm) return am ? 1 : -1;
        var c = numeric ? (am ? 0 : a.key - b.key) : (a.key < b.key ? -1 : a.key > b.key ? 1 : 0);
        return (descending ? -c : c) || a.i - b.i;
      });
      keyed.forEach(function (k) { body.appendChild(k.row); });
      heads.forEach(function (h, i) { h.className = i === col ? (descending ? 'desc' : 'asc') : ''; });
    }
    heads.forEach(function (h, i) {
      h.addEventListener('click', function () { sortBy(i, h.className === 'asc'); });
    });
    var tip = document.getElementById('tip');
    function rowText(r) {
      return heads.map(function (h, i) { return h.textContent + ': ' + r.cells[i].textContent; }).join('\n');
    }
    var marks = Array.prototype.slice.call(document.querySelectorAll('#map .mark'));
    // The verdict filter shows the rows and marks of the verdicts chosen
    // (a blank-separated list; empty for all).
    var filter = document.getElementById('verdict-filter');
    function showVerdicts(list) {
      var wanted = list === '' ? null : list.split(' ');
      function apply(el) {
        el.classList.toggle('off', wanted !== null && wanted.indexOf(el.getAttribute('data-v')) < 0);
      }
      rows.forEach(apply);
      marks.forEach(apply);
    }
    filter.addEventListener('change', function () { showVerdicts(filter.value); });
    var selected = null;
    marks.forEach(function (m) {
      var r = rows[Number(m.getAttribute('data-r'))];
      m.addEventListener('mousemove', function (e) {
        tip.textContent = rowText(r);
        tip.hidden = false;
        var x = e.clientX + 14, y = e.clientY + 14;
        if (x + tip.offsetWidth > window.innerWidth) x = e.clientX - tip.offsetWidth - 14;
        if (y + tip.offsetHeight > window.innerHeight) y = Math.max(0, window.innerHeight - tip.offsetHeight);
        tip.style.left = x + 'px';
        tip.style.top = y + 'px';
      });
      m.addEventListener('mouseleave', function () { tip.hidden = true; });
      m.addEventListener('click', function () {
        if (selected) { selected[0].classList.remove('sel'); selected[1].classList.remove('sel'); }
        selected = [m, r];
        m.classList.add('sel');
        r.classList.add('sel');
        r.scrollIntoView({ block: 'center' });
      });
    });
    // Exercise the sort both ways on the score column, then put the rank
    // order back: a broken sort shows here, not in a user's hands.
    var scoreCol = heads.map(function (h) { return h.textContent; }).indexOf('score');
    var sortedOk = true;
    if (scoreCol >= 0 && rows.length > 0) {
      sortBy(scoreCol, false);
      var prev = -Infinity;
      Array.prototype.forEach.call(body.rows, function (r) {
        var v = Number(r.cells[scoreCol].textContent);
        if (v < prev) sortedOk = false;
        if (!isNaN(v)) prev = v;
      });
      sortBy(0, false);
    }
    // The verdict column sorts tag, likely, doubtful; the filter shows
    // exactly the rows and marks of each choice.
    var counted = { tag: 0, likely: 0, doubtful: 0 };
    rows.forEach(function (r) { var v = r.getAttribute('data-v'); if (v in counted) counted[v] += 1; });
    var verdictSortOk = verdictCol >= 0;
    if (verdictSortOk && rows.length > 0) {
      sortBy(verdictCol, false);
      var last = -1;
      Array.prototype.forEach.call(body.rows, function (r) {
        var k = ['tag', 'likely', 'doubtful'].indexOf(r.cells[verdictCol].textContent);
        if (!(k >= last) || r.cells[verdictCol].textContent !== r.getAttribute('data-v')) verdictSortOk = false;
        last = k;
      });
      sortBy(0, false);
    }
    var filterOk = true;
    Array.prototype.forEach.call(filter.options, function (o) {
      showVerdicts(o.value);
      var want = o.value === '' ? rows.length :
        o.value.split(' ').reduce(function (n, v) { return n + (counted[v] || 0); }, 0);
      var shownRows = rows.filter(function (r) { return !r.classList.contains('off'); }).length;
      var shownMarks = marks.filter(function (m) { return !m.classList.contains('off'); }).length;
      if (shownRows !== want || shownMarks !== want) filterOk = false;
    });
    filter.value = '';
    showVerdicts('');
    heads.forEach(function (h) { h.className = ''; });
    // The smallest text as rendered, in CSS pixels, on the page and on the
    // map: an SVG's text shrinks with its plot, so a narrow window shows it.
    function textPx(el) {
      var px = parseFloat(getComputedStyle(el).fontSize);
      var m = el.getScreenCTM ? el.getScreenCTM() : null;
      return m ? px * Math.sqrt(Math.abs(m.a * m.d - m.b * m.c)) : px;
    }
    function smallest(elements) {
      return elements.reduce(function (low, el) {
        return el.getClientRects().length > 0 ? Math.min(low, textPx(el)) : low;
      }, Infinity);
    }
    var mapPx = smallest(Array.prototype.slice.call(document.querySelectorAll('#map text')));
    var textPxMin = smallest(Array.prototype.filter.call(document.body.getElementsByTagName('*'), function (el) {
      return Array.prototype.some.call(el.childNodes, function (n) {
        return n.nodeType === 3 && n.textContent.trim() !== '';
      });
    }));
    var widths = rows.every(function (r) { return r.cells.length === heads.length; });
    var linked = marks.every(function (m) { return rows[Number(m.getAttribute('data-r'))] !== undefined; });
    var want = check.dataset;
    var verdictsOk = counted.tag === Number(want.expectedTag) && counted.likely === Number(want.expectedLikely) &&
                     counted.doubtful === Number(want.expectedDoubtful);
    var ok = marks.length === Number(want.expectedMarks) && rows.length === Number(want.expectedRows) &&
             heads.length === Number(want.expectedColumns) && widths && linked && sortedOk && verdictsOk &&
             verdictSortOk && filterOk && errors.length === 0;
    check.dataset.marks = marks.length;
    check.dataset.rows = rows.length;
    check.dataset.columns = heads.length;
    check.dataset.tag = counted.tag;
    check.dataset.likely = counted.likely;
    check.dataset.doubtful = counted.doubtful;
    check.dataset.errors = errors.length;
    check.dataset.textPx = textPxMin.toFixed(1);
    check.dataset.mapTextPx = mapPx.toFixed(1);
    check.textContent = 'self-check: ' + (ok ? 'ok' : 'FAILED') + ' (' + marks.length + ' marks, ' + rows.length +
      ' rows, ' + heads.length + ' columns, rows complete: ' + widths + ', marks linked: ' + linked +
      ', sort: ' + sortedOk + ', verdicts ' + counted.tag + ' tag, ' + counted.likely + ' likely, ' +
      counted.doubtful + ' doubtful: ' + verdictsOk + ', verdict sort: ' + verdictSortOk + ', filter: ' + filterOk +
      ', script errors: ' + errors.length + ', smallest text ' + textPxMin.toFixed(1) + ' px, on the map ' +
      mapPx.toFixed(1) + ' px)';
  } catch (e) {
    check.dataset.errors = errors.length + 1;
    check.textContent = 'self-check: FAILED (script error: ' + e + ')';
  }
})();
