// The demo trading page of the web application stand-in. It uses the desktop bridge exactly as
// the real pages do: a ticket from its own server posted to issueUrl, then connect, send and
// disconnect through the local server, and the KIS messages arriving in the page callback.
//
// Query options: ?autoplay=1 clicks through the whole road by itself (the headless demo);
// ?drive=1 takes commands from the stand-in (the end-to-end test) and reports their results.
(function () {
  'use strict';

  const NAMES = {
    '005930': '삼성전자', '000660': 'SK하이닉스', '035420': 'NAVER', '035720': '카카오',
    '005380': '현대차', '051910': 'LG화학', '006400': '삼성SDI', '068270': '셀트리온',
    '207940': '삼성바이오로직스', '000270': '기아',
  };
  const QUICK = ['005930', '000660', '035420', '035720', '005380'];
  const TR_TICK = 'H0STCNT0';
  const TICK_FIELDS = 46;
  // A fixed-size tick keeps the price table's fields, then a filler field when it fits.
  const PRICE_TABLE_FIELDS = 14;
  // A numbered feed ends its records in "^<seq>^<monotonic us>"; these are the field counts such
  // a record has (the whole record, or the price table with or without its filler), none of
  // which an unnumbered record has.
  const STAMPED_FIELDS = [TICK_FIELDS + 2, PRICE_TABLE_FIELDS + 2, PRICE_TABLE_FIELDS + 3];
  // The audit of a numbered feed keeps the numbers received as ranges; a feed that arrives whole
  // and in order needs one. Beyond this many the audit stops keeping them and says so.
  const MAX_AUDIT_RANGES = 1000;
  const MAX_POINTS = 900;
  const MAX_LOG = 300;
  // The end-to-end test compares every message the page received with what the stand-in sent.
  const MAX_KEPT = 20000;
  // Connection states kept for the report.
  const MAX_STATES = 50;

  const params = new URLSearchParams(location.search);
  const AUTOPLAY = params.get('autoplay') === '1';
  const DRIVE = params.get('drive') === '1';

  // The page's own elements, by the ids of index.html (which the checker does not read).
  /** @type {(id: string) => any} */
  const $ = (id) => document.getElementById(id);
  const fmt = (n) => Number(n).toLocaleString('ko-KR');
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const state = {
    bridge: /** @type {VumoDesktop.Bridge | null} */ (null),
    approval: { issued: false, cached: false, key: '', expiresAt: 0, remaining: 0, at: 0 },
    connection: 'off',  // off | connecting | on
    wanted: false,  // connected by the user and not disconnected since
    reconnects: 0,
    // Whether the page sends heartbeats back itself (drive mode can leave that to the desktop).
    echoHeartbeats: true,
    // The latest connection states as the desktop gave them, and how many times each reason
    // for a lost connection or a failed opening was given.
    kisStates: /** @type {object[]} */ ([]),
    reasons: /** @type {Record<string, number>} */ ({}),
    subs: /** @type {string[]} */ ([]),
    rows: new Map(),
    series: new Map(),
    selected: /** @type {string | null} */ (null),
    received: /** @type {string[]} */ ([]),
    counts: { messages: 0, ticks: 0, acks: 0, refused: 0, pings: 0 },
    arrivals: /** @type {number[]} */ ([]),
    lastPing: /** @type {Date | null} */ (null),
    pending: /** @type {Promise<any> | null} */ (null),
    errors: /** @type {string[]} */ ([]),
    // Numbered feeds only: every number once and in order, across reconnects.
    audit: {
      count: 0, last: 0, duplicates: 0, out_of_order: 0, gaps: 0, skipped: 0,
      ranges: /** @type {number[][]} */ ([]), ranges_complete: true,
    },
  };

  // ---------------------------------------------------------------- log
  function log(text, kind) {
    const li = document.createElement('li');
    if (kind) li.className = kind;
    const t = document.createElement('time');
    t.textContent = new Date().toTimeString().slice(0, 8);
    li.append(t, document.createTextNode(text));
    const ol = $('log');
    ol.append(li);
    while (ol.children.length > MAX_LOG) ol.firstChild.remove();
    ol.scrollTop = ol.scrollHeight;
    if (kind === 'err') state.errors.push(text);
  }

  function setMessage(id, text, kind) {
    const el = $(id);
    el.textContent = text || '';
    el.className = 'message' + (kind ? ' ' + kind : '');
  }

  // ---------------------------------------------------------------- HTTP
  async function call(url, options) {
    const res = await fetch(url, options);
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
    return { status: res.status, json, text };
  }

  function postJson(url, body) {
    return call(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  function need(what) {
    if (!state.bridge) throw new Error('데스크톱 브리지가 없습니다. 데스크톱 프로그램에서 열어 주세요.');
    return state.bridge[what];
  }

  // ---------------------------------------------------------------- bridge
  function detectBridge() {
    const b = window.__VUMO_DESKTOP__;
    const el = $('bridge');
    if (b && b.enabled) {
      if (!state.bridge) log('데스크톱 브리지 확인: 포트 ' + b.port, 'ok');
      state.bridge = b;
      el.dataset.state = 'on';
      $('bridgeText').textContent = '데스크톱 연결됨 · 포트 ' + b.port;
      return true;
    }
    state.bridge = null;
    el.dataset.state = 'off';
    $('bridgeText').textContent = '브리지 없음 (브라우저에서 열림)';
    return false;
  }

  async function waitForBridge(ms) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      if (window.__VUMO_DESKTOP__ && window.__VUMO_DESKTOP__.enabled) return detectBridge();
      await sleep(100);
    }
    return detectBridge();
  }

  // ---------------------------------------------------------------- approval key
  function applyStatus(s) {
    const a = state.approval;
    a.issued = !!s.issued;
    a.cached = !!s.cached;
    a.key = s.approval_key || '';
    a.expiresAt = s.expires_at || 0;
    a.remaining = s.remaining_sec || 0;
    a.at = Date.now();
    renderApproval();
  }

  function dateTime(d) {
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
           `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  }

  function maskKey(k) {
    if (!k) return '—';
    return k.length > 14 ? k.slice(0, 8) + '…' + k.slice(-4) : k;
  }

  function remainingNow() {
    const a = state.approval;
    if (!a.issued) return 0;
    return Math.max(0, a.remaining - Math.floor((Date.now() - a.at) / 1000));
  }

  function renderApproval() {
    const a = state.approval;
    const badge = $('apState');
    if (!a.issued) {
      badge.textContent = '미발급';
      badge.className = 'badge off';
    } else if (a.cached) {
      badge.textContent = '발급됨 · 캐시';
      badge.className = 'badge cached';
    } else {
      badge.textContent = '발급됨 · 신규';
      badge.className = 'badge on';
    }
    $('apKey').textContent = maskKey(a.key);
    $('apKey').title = a.key;
    $('apExpires').textContent = a.expiresAt ? dateTime(new Date(a.expiresAt * 1000)) : '—';
    tickApproval();
  }

  function tickApproval() {
    const left = remainingNow();
    if (!state.approval.issued) {
      $('apRemaining').textContent = '—';
      $('apMeter').style.width = '0';
      return;
    }
    const h = Math.floor(left / 3600), m = Math.floor((left % 3600) / 60), s = left % 60;
    $('apRemaining').textContent =
      `${h}시간 ${String(m).padStart(2, '0')}분 ${String(s).padStart(2, '0')}초`;
    $('apMeter').style.width = Math.min(100, (left / 86400) * 100).toFixed(1) + '%';
  }

  async function issueKey() {
    setMessage('apMessage', '발급 티켓을 받는 중…');
    const ticketUrl = new URL(need('ticketUrl'), location.href).toString();
    const t = await call(ticketUrl, { method: 'POST', credentials: 'same-origin' });
    if (!t.json || !t.json.success || !t.json.ticket) {
      const msg = (t.json && t.json.message) || `발급 티켓을 받지 못했습니다 (HTTP ${t.status}).`;
      setMessage('apMessage', msg, 'err');
      log('티켓 실패: ' + msg, 'err');
      return { step: 'ticket', status: t.status, body: t.json, shown: $('apMessage').textContent };
    }
    log('발급 티켓 수신 (' + t.json.expires_in + '초 유효)');
    setMessage('apMessage', '승인키를 요청하는 중…');
    const r = await postJson(need('issueUrl'), { ticket: t.json.ticket });
    if (r.status === 200 && r.json && r.json.success) {
      applyStatus(r.json);
      const how = r.json.cached ? '캐시된 승인키 사용' : '새 승인키 발급';
      setMessage('apMessage', how + ' 완료', 'ok');
      log('승인키: ' + how + ' (' + maskKey(r.json.approval_key) + ')', 'ok');
    } else {
      const msg = (r.json && r.json.message) || r.text || '알 수 없는 오류';
      setMessage('apMessage', `발급 실패 (HTTP ${r.status}): ${msg}`, 'err');
      log(`승인키 발급 실패 (HTTP ${r.status}): ${msg}`, 'err');
    }
    return { step: 'issue', status: r.status, body: r.json, shown: $('apMessage').textContent };
  }

  async function refreshStatus() {
    const r = await call(need('statusUrl'), { method: 'GET' });
    if (r.status === 200 && r.json) {
      applyStatus(r.json);
      log(r.json.issued ? '승인키 상태: 유효 (남은 ' + fmt(r.json.remaining_sec) + '초)'
                        : '승인키 상태: 없음');
      setMessage('apMessage', '');
    } else {
      setMessage('apMessage', `상태 조회 실패 (HTTP ${r.status})`, 'err');
    }
    return { status: r.status, body: r.json };
  }

  // ---------------------------------------------------------------- connection
  function setConnection(c, text) {
    state.connection = c;
    const badge = $('wsState');
    badge.textContent = text || { off: '연결 안 됨', connecting: '연결 중…', on: '연결됨' }[c];
    badge.className = 'badge ' + { off: 'off', connecting: 'busy', on: 'on' }[c];
  }

  async function connect() {
    state.wanted = true;
    setConnection('connecting');
    setMessage('wsMessage', '');
    log('한투 웹소켓 연결 요청');
    const r = await postJson(need('connectUrl'));
    if (r.status === 200 && r.json && r.json.connected) {
      setConnection('on');
      log('한투 웹소켓 연결됨', 'ok');
    } else {
      const msg = (r.json && r.json.message) || `HTTP ${r.status}`;
      setConnection('off', '연결 실패');
      setMessage('wsMessage', msg, 'err');
      log('연결 실패: ' + msg, 'err');
    }
    return { status: r.status, body: r.json };
  }

  async function disconnect() {
    state.wanted = false;
    const r = await postJson(need('disconnectUrl'));
    setConnection('off');
    state.subs = [];
    renderSubs();
    log('연결 해제');
    return { status: r.status, body: r.json };
  }

  async function sendToKis(message) {
    // The payload envelope: the desktop unwraps it and sends the payload as one text message.
    const r = await postJson(need('sendUrl'), { payload: message });
    return { status: r.status, body: r.json, sent: !!(r.json && r.json.success) };
  }

  function kisRequest(trType, code) {
    return {
      header: {
        approval_key: state.approval.key,
        custtype: 'P',
        tr_type: trType,
        'content-type': 'utf-8',
      },
      body: { input: { tr_id: TR_TICK, tr_key: code } },
    };
  }

  function readSymbol() {
    const code = $('symbol').value.trim();
    if (!/^[0-9A-Z]{6}$/.test(code)) {
      setMessage('wsMessage', '종목코드는 6자리입니다.', 'err');
      return null;
    }
    return code;
  }

  async function subscribe(code) {
    if (!code) return { sent: false };
    if (!state.approval.key) log('승인키 없이 구독을 보냅니다. 먼저 승인키를 발급하세요.', 'warn');
    const r = await sendToKis(kisRequest('1', code));
    if (r.sent) {
      if (!state.subs.includes(code)) state.subs.push(code);
      if (!state.selected) selectSymbol(code);
      renderSubs();
      log(`구독 요청: ${code} ${NAMES[code] || ''}`);
    } else {
      setMessage('wsMessage', '전송 실패: 먼저 연결하세요.', 'err');
      log('구독 전송 실패 (연결 없음)', 'err');
    }
    return r;
  }

  async function unsubscribe(code) {
    if (!code) return { sent: false };
    const r = await sendToKis(kisRequest('2', code));
    if (r.sent) {
      state.subs = state.subs.filter((c) => c !== code);
      renderSubs();
      log(`구독 해지 요청: ${code}`);
    } else {
      log('해지 전송 실패 (연결 없음)', 'err');
    }
    return r;
  }

  function renderSubs() {
    const box = $('subs');
    box.textContent = '';
    if (!state.subs.length) {
      const e = document.createElement('span');
      e.className = 'empty';
      e.textContent = '없음';
      box.append(e);
      return;
    }
    for (const code of state.subs) {
      const chip = document.createElement('span');
      chip.className = 'chip live';
      chip.innerHTML = `<code>${code}</code><span></span><span class="x">×</span>`;
      chip.children[1].textContent = NAMES[code] || '';
      chip.children[2].addEventListener('click', (ev) => {
        ev.stopPropagation();
        run(() => unsubscribe(code));
      });
      chip.addEventListener('click', () => selectSymbol(code));
      box.append(chip);
    }
  }

  // ---------------------------------------------------------------- connection state
  // KIS may close the connection at any time. The desktop reopens it and subscribes again on
  // its own, and tells the page each change: {"connected", "reconnects", "resubscribed"}.
  window.__VUMO_DESKTOP_ON_KIS_STATE__ = function (text) {
    let s;
    try { s = JSON.parse(text); } catch (e) { s = null; }
    if (!s || typeof s !== 'object') {
      log('알 수 없는 연결 상태: ' + String(text).slice(0, 80), 'warn');
      return;
    }
    state.kisStates.push({ at: Date.now(), ...s });
    if (state.kisStates.length > MAX_STATES) state.kisStates.shift();
    if (!s.connected && typeof s.reason === 'string') {
      state.reasons[s.reason] = (state.reasons[s.reason] || 0) + 1;
    }
    const reconnects = Number(s.reconnects) || 0;
    const counter = $('wsReconnects');
    counter.textContent = `재연결 ${reconnects}회`;
    counter.hidden = reconnects === 0;
    if (s.connected) {
      if (state.wanted) setConnection('on');
      if (reconnects > state.reconnects) {
        log(`한투 웹소켓 재연결됨 · 구독 ${Number(s.resubscribed) || 0}건 다시 요청`, 'ok');
      }
    } else if (state.wanted) {
      setConnection('connecting', '재연결 중…');
      log('한투 웹소켓 연결 끊김: 곧 다시 연결합니다', 'warn');
    }
    state.reconnects = reconnects;
  };

  // ---------------------------------------------------------------- messages from KIS
  window.__VUMO_DESKTOP_ON_KIS__ = function (text) {
    state.counts.messages++;
    state.arrivals.push(performance.now());
    if (state.received.length < MAX_KEPT) state.received.push(text);
    if (text.charAt(0) === '{') return onJson(text);
    if (/^[01]\|/.test(text)) return onData(text);
    log('알 수 없는 메시지: ' + text.slice(0, 80), 'warn');
  };

  function onJson(text) {
    let m;
    try { m = JSON.parse(text); } catch (e) { return log('JSON 아님: ' + text.slice(0, 80), 'warn'); }
    const h = m.header || {};
    if (h.tr_id === 'PINGPONG') {
      state.counts.pings++;
      state.lastPing = new Date();
      $('statPing').textContent = state.lastPing.toTimeString().slice(0, 8);
      // The service drops sessions that do not answer its heartbeat.
      if (state.echoHeartbeats) sendToKis(text).catch(() => {});
      return;
    }
    const b = m.body || {};
    state.counts.acks++;
    const what = `[${h.tr_id || '-'} ${h.tr_key || ''}] ${b.msg1 || ''}`;
    if (b.rt_cd === '0') {
      log(what, 'ok');
    } else {
      state.counts.refused++;
      log(`${what} (${b.msg_cd || ''})`, 'err');
      if (h.tr_key) {
        state.subs = state.subs.filter((c) => c !== h.tr_key || b.msg_cd === 'OPSP0002');
        renderSubs();
      }
    }
  }

  function onData(text) {
    const parts = text.split('|');
    if (parts.length < 4) return;
    const trId = parts[1];
    const count = parseInt(parts[2], 10) || 1;
    const fields = parts.slice(3).join('|').split('^');
    if (trId !== TR_TICK) return;
    if (count === 1 && STAMPED_FIELDS.includes(fields.length)) {
      const seq = fields[fields.length - 2], us = fields[fields.length - 1];
      if (/^[1-9][0-9]{0,15}$/.test(seq) && /^[0-9]{1,20}$/.test(us)) auditStamp(Number(seq));
    }
    for (let i = 0; i < count; i++) {
      const f = fields.slice(i * TICK_FIELDS, (i + 1) * TICK_FIELDS);
      if (f.length >= 14) onTick(f);
    }
  }

  function auditStamp(seq) {
    const a = state.audit;
    a.count++;
    if (seq <= a.last) {
      const seen = a.ranges.some((r) => r[0] <= seq && seq <= r[1]);
      if (seen) a.duplicates++; else a.out_of_order++;
      return;
    }
    if (a.last && seq > a.last + 1) {
      a.gaps++;
      a.skipped += seq - a.last - 1;
    }
    a.last = seq;
    const r = a.ranges[a.ranges.length - 1];
    if (r && a.ranges_complete && r[1] === seq - 1) {
      r[1] = seq;
    } else if (a.ranges.length < MAX_AUDIT_RANGES && a.ranges_complete) {
      a.ranges.push([seq, seq]);
    } else {
      a.ranges_complete = false;
    }
  }

  function onTick(f) {
    state.counts.ticks++;
    const q = {
      code: f[0], time: f[1], price: +f[2], sign: f[3], diff: +f[4], rate: f[5],
      high: +f[8], low: +f[9], vol: +f[12], acml: +f[13],
    };
    const prev = state.rows.get(q.code);
    state.rows.set(q.code, q);
    renderRow(q, prev);
    let s = state.series.get(q.code);
    if (!s) state.series.set(q.code, (s = []));
    s.push({ p: q.price, base: q.price - q.diff });
    if (s.length > MAX_POINTS) s.shift();
    if (!state.selected) selectSymbol(q.code);
    if (q.code === state.selected) scheduleChart();
  }

  function dirClass(diff) { return diff > 0 ? 'up' : diff < 0 ? 'down' : 'flat'; }
  function signText(diff) { return diff > 0 ? '▲ ' + fmt(diff) : diff < 0 ? '▼ ' + fmt(-diff) : '0'; }
  function hms(t) { return t && t.length === 6 ? `${t.slice(0, 2)}:${t.slice(2, 4)}:${t.slice(4)}` : t; }

  function renderRow(q, prev) {
    const body = $('rows');
    const ph = body.querySelector('.placeholder');
    if (ph) ph.remove();
    let tr = body.querySelector(`tr[data-code="${q.code}"]`);
    if (!tr) {
      tr = document.createElement('tr');
      tr.dataset.code = q.code;
      tr.innerHTML = '<td class="l code"></td><td class="l name"></td><td class="price"></td>' +
        '<td class="diff"></td><td class="rate"></td><td class="vol"></td><td class="acml"></td>' +
        '<td class="high"></td><td class="low"></td><td class="time"></td>';
      tr.addEventListener('click', () => selectSymbol(q.code));
      body.append(tr);
      if (q.code === state.selected) tr.classList.add('selected');
    }
    const c = dirClass(q.diff);
    const cell = (k) => tr.querySelector('.' + k);
    cell('code').textContent = q.code;
    cell('name').textContent = NAMES[q.code] || q.code;
    const price = cell('price');
    price.textContent = fmt(q.price);
    price.className = 'price ' + c;
    if (prev && prev.price !== q.price) {
      price.classList.add(q.price > prev.price ? 'flash-up' : 'flash-down');
    }
    cell('diff').textContent = signText(q.diff);
    cell('diff').className = 'diff ' + c;
    cell('rate').textContent = (q.diff > 0 ? '+' : '') + q.rate + '%';
    cell('rate').className = 'rate ' + c;
    cell('vol').textContent = fmt(q.vol);
    cell('acml').textContent = fmt(q.acml);
    cell('high').textContent = fmt(q.high);
    cell('high').className = 'high up';
    cell('low').textContent = fmt(q.low);
    cell('low').className = 'low down';
    cell('time').textContent = hms(q.time);
  }

  function selectSymbol(code) {
    state.selected = code;
    for (const tr of $('rows').querySelectorAll('tr[data-code]')) {
      tr.classList.toggle('selected', tr.dataset.code === code);
    }
    $('chartTitle').textContent = `차트 · ${NAMES[code] || code} (${code})`;
    scheduleChart();
  }

  // ---------------------------------------------------------------- chart
  let chartQueued = false;
  function scheduleChart() {
    if (chartQueued) return;
    chartQueued = true;
    requestAnimationFrame(() => { chartQueued = false; drawChart(); });
  }

  // KRX price steps by price band.
  function priceStep(p) {
    return p < 2000 ? 1 : p < 5000 ? 5 : p < 20000 ? 10 : p < 50000 ? 50
         : p < 200000 ? 100 : p < 500000 ? 500 : 1000;
  }

  function gridStep(range, tick) {
    for (let m = 1; ; m *= 10) {
      for (const k of [1, 2, 5]) {
        if (range / (tick * k * m) <= 6) return tick * k * m;
      }
    }
  }

  function drawChart() {
    const canvas = $('chart');
    const dpr = window.devicePixelRatio || 1;
    const w = canvas.clientWidth, h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    const g = canvas.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    const pts = state.series.get(state.selected) || [];
    const padL = 12, padR = 78, padT = 14, padB = 20;
    const cw = w - padL - padR, ch = h - padT - padB;
    g.font = '11px "DejaVu Sans Mono", monospace';
    if (pts.length < 2) {
      g.fillStyle = '#7f8aa0';
      g.textAlign = 'center';
      g.fillText(state.selected ? '체결 대기 중…' : '종목을 구독하세요', w / 2, h / 2);
      $('chartLast').textContent = '';
      return;
    }
    const base = pts[pts.length - 1].base;
    let lo = Math.min(base, ...pts.map((p) => p.p));
    let hi = Math.max(base, ...pts.map((p) => p.p));
    const pad = Math.max((hi - lo) * 0.12, hi * 0.001);
    lo -= pad; hi += pad;
    const x = (i) => padL + (cw * i) / (pts.length - 1);
    const y = (v) => padT + ch - ((v - lo) / (hi - lo)) * ch;

    // Grid and price axis, on whole multiples of the exchange's price step.
    g.strokeStyle = '#1c2536';
    g.lineWidth = 1;
    g.fillStyle = '#7f8aa0';
    g.textAlign = 'left';
    const step = gridStep(hi - lo, priceStep(base));
    for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) {
      const yy = Math.round(y(v)) + 0.5;
      g.beginPath(); g.moveTo(padL, yy); g.lineTo(padL + cw, yy); g.stroke();
      g.fillText(fmt(v), padL + cw + 8, yy + 4);
    }
    // Previous close.
    g.setLineDash([4, 4]);
    g.strokeStyle = '#5b6478';
    g.beginPath(); g.moveTo(padL, y(base)); g.lineTo(padL + cw, y(base)); g.stroke();
    g.setLineDash([]);

    const last = pts[pts.length - 1].p;
    const color = last > base ? '#ff4d4f' : last < base ? '#3d8bff' : '#d7deea';
    const grad = g.createLinearGradient(0, padT, 0, padT + ch);
    grad.addColorStop(0, color + '55');
    grad.addColorStop(1, color + '00');
    g.beginPath();
    pts.forEach((p, i) => (i ? g.lineTo(x(i), y(p.p)) : g.moveTo(x(i), y(p.p))));
    g.lineTo(x(pts.length - 1), padT + ch);
    g.lineTo(x(0), padT + ch);
    g.closePath();
    g.fillStyle = grad;
    g.fill();
    g.beginPath();
    pts.forEach((p, i) => (i ? g.lineTo(x(i), y(p.p)) : g.moveTo(x(i), y(p.p))));
    g.strokeStyle = color;
    g.lineWidth = 1.6;
    g.stroke();

    // Last price tag on the axis.
    const ly = y(last);
    g.fillStyle = color;
    g.fillRect(padL + cw + 2, ly - 9, padR - 4, 18);
    g.fillStyle = '#fff';
    g.fillText(fmt(last), padL + cw + 8, ly + 4);
    g.fillStyle = '#7f8aa0';
    g.fillText(`체결 ${fmt(pts.length)}건`, padL + 4, padT + ch + 15);

    const q = state.rows.get(state.selected);
    if (q) {
      const el = $('chartLast');
      el.textContent = `${fmt(q.price)}  ${signText(q.diff)}  ${(q.diff > 0 ? '+' : '') + q.rate}%`;
      el.className = 'chart-last ' + dirClass(q.diff);
    }
  }

  // ---------------------------------------------------------------- clocks and rates
  function everySecondish() {
    const now = performance.now();
    while (state.arrivals.length && now - state.arrivals[0] > 5000) state.arrivals.shift();
    $('statRate').textContent = (state.arrivals.length / 5).toFixed(1);
    $('statMessages').textContent = fmt(state.counts.messages);
    $('statTicks').textContent = fmt(state.counts.ticks);
    $('clock').textContent = new Date().toTimeString().slice(0, 8);
    tickApproval();
  }

  function report() {
    const symbols = {};
    for (const [code, q] of state.rows) {
      symbols[code] = { price: q.price, diff: q.diff, rate: q.rate, acml: q.acml,
                        points: (state.series.get(code) || []).length };
    }
    const body = {
      bridge: !!state.bridge,
      port: state.bridge ? state.bridge.port : 0,
      approval: { issued: state.approval.issued, cached: state.approval.cached,
                  remaining_sec: remainingNow() },
      connection: state.connection,
      reconnects: state.reconnects,
      kis_states: state.kisStates.slice(-20),
      reasons: state.reasons,
      messages: state.counts.messages,
      ticks: state.counts.ticks,
      acks: state.counts.acks,
      refused: state.counts.refused,
      pings: state.counts.pings,
      rate: +(state.arrivals.length / 5).toFixed(1),
      subscriptions: state.subs,
      symbols,
      errors: state.errors.slice(-5),
    };
    if (state.audit.count) body.audit = state.audit;
    return fetch('__standin/report', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    }).catch(() => {});
  }

  // ---------------------------------------------------------------- buttons
  // Every button goes through run(), so that a driver can await what a click started.
  function run(action) {
    const p = Promise.resolve().then(action).catch((e) => {
      log('오류: ' + (e && e.message ? e.message : e), 'err');
      return { error: String(e && e.message ? e.message : e) };
    });
    state.pending = p;
    return p;
  }

  function wire() {
    $('btnIssue').addEventListener('click', () => run(issueKey));
    $('btnStatus').addEventListener('click', () => run(refreshStatus));
    $('btnConnect').addEventListener('click', () => run(connect));
    $('btnDisconnect').addEventListener('click', () => run(disconnect));
    $('btnSubscribe').addEventListener('click', () => run(() => subscribe(readSymbol())));
    $('btnUnsubscribe').addEventListener('click', () => run(() => unsubscribe(readSymbol())));
    $('symbol').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') $('btnSubscribe').click();
    });
    $('btnClearLog').addEventListener('click', () => { $('log').textContent = ''; });
    for (const code of QUICK) {
      const chip = document.createElement('span');
      chip.className = 'chip';
      chip.innerHTML = `<code>${code}</code><span></span>`;
      chip.children[1].textContent = NAMES[code];
      chip.addEventListener('click', () => { $('symbol').value = code; $('btnSubscribe').click(); });
      $('quick').append(chip);
    }
    window.addEventListener('resize', scheduleChart);
  }

  // ---------------------------------------------------------------- autoplay and drive
  async function click(id) {
    $(id).click();
    return state.pending;
  }

  async function autoplay() {
    log('자동 시연: 승인키 발급 → 연결 → 종목 구독', 'warn');
    await sleep(600);
    await click('btnStatus');
    await sleep(500);
    const issued = await click('btnIssue');
    if (!issued || issued.status !== 200) return;
    await sleep(500);
    const c = await click('btnConnect');
    if (!c || c.status !== 200) return;
    for (const code of QUICK) {
      await sleep(350);
      $('symbol').value = code;
      await click('btnSubscribe');
    }
    $('symbol').value = '';
    selectSymbol(QUICK[0]);
  }

  const DRIVE_ACTIONS = {
    bridge: async () => {
      const b = window.__VUMO_DESKTOP__;
      return { present: !!b, keys: b ? Object.keys(b) : [], value: b || null };
    },
    issue: () => click('btnIssue'),
    status: () => click('btnStatus'),
    connect: () => click('btnConnect'),
    disconnect: () => click('btnDisconnect'),
    subscribe: (c) => { $('symbol').value = c.code; return click('btnSubscribe'); },
    unsubscribe: (c) => { $('symbol').value = c.code; return click('btnUnsubscribe'); },
    // Many codes at once, the requests in flight together: a page busy with a fast feed from
    // the first code on would take a long time over them one by one.
    subscribe_all: async (c) => {
      const results = await Promise.all(c.codes.map((code) => run(() => subscribe(code))));
      // What did not go out is tried once more, one at a time; the first answers are kept.
      const ok = (r) => !!(r && /** @type {any} */ (r).sent);
      const first = [];
      let sent = 0;
      for (let i = 0; i < c.codes.length; i++) {
        if (ok(results[i])) { sent++; continue; }
        first.push({ code: c.codes[i], answer: results[i] });
        const again = await run(() => subscribe(c.codes[i]));
        if (ok(again)) sent++;
      }
      return { sent, of: c.codes.length, retried: first };
    },
    echo_heartbeats: async (c) => {
      state.echoHeartbeats = !!c.on;
      return { on: state.echoHeartbeats };
    },
    // Holds the page's only thread busy for c.ms, soon after answering: a page stuck in a long
    // script, which can neither echo a heartbeat nor take the messages the desktop pushes.
    stall: async (c) => {
      const ms = Number(c.ms) || 0;
      setTimeout(() => {
        const until = Date.now() + ms;
        while (Date.now() < until) { /* busy */ }
      }, 100);
      return { ms };
    },
    // The connection states as the desktop gave them, each stamped with when it arrived.
    states: async () => ({ states: state.kisStates, reasons: state.reasons }),
    received: async () => ({ count: state.counts.messages, messages: state.received }),
    audit: async () => state.audit,
    ui: async () => ({
      approval_state: $('apState').textContent,
      approval_message: $('apMessage').textContent,
      connection: $('wsState').textContent,
      reconnects: state.reconnects,
      rows: [...state.rows.keys()],
      ticks: state.counts.ticks,
    }),
  };

  async function drive() {
    for (;;) {
      let cmd = null;
      try {
        const r = await fetch('__standin/drive/next', { cache: 'no-store' });
        if (r.status === 200) cmd = await r.json();
      } catch (e) { /* the stand-in is restarting or gone */ }
      if (!cmd) { await sleep(150); continue; }
      const fn = DRIVE_ACTIONS[cmd.command.action];
      let result;
      try {
        result = fn ? await fn(cmd.command) : { error: 'unknown action' };
      } catch (e) {
        result = { error: String(e) };
      }
      await fetch('__standin/drive/result', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: cmd.id, result }),
      }).catch(() => {});
    }
  }

  // ---------------------------------------------------------------- start
  wire();
  renderApproval();
  setInterval(everySecondish, 500);
  setInterval(report, 1000);
  window.addEventListener('load', async () => {
    scheduleChart();
    // The desktop adds the bridge once the page has loaded, so give it a moment.
    const ok = await waitForBridge(5000);
    if (!ok) log('데스크톱 브리지가 없습니다. 승인키 발급과 실시간 연결은 데스크톱에서만 됩니다.', 'warn');
    if (ok && !AUTOPLAY && !DRIVE) run(refreshStatus);
    if (DRIVE) drive();
    if (AUTOPLAY && ok) autoplay();
  });
})();
