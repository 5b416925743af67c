// The monitor page: the scan's blocks from the server's event stream into a
// bounded model, strip charts drawn from it once per display frame, and the
// controls, posted back with the page's token.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const token = document.querySelector('meta[name="qx40-token"]').content;
  // The model keeps at most this many values, whatever the number of
  // columns, so that the page's memory stays flat over a long scan.
  const MAX_VALUES = 1 << 20;
  const MAX_SCANS = 1 << 16;
  const TIMING_KEPT = 8192;
  const COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
    "#bcbd22", "#17becf"];
  const now = () => performance.timeOrigin + performance.now();

  // The scans of the current scan that this page holds, oldest first, in a
  // ring per column; a scan's time is its index times the interval.
  class Model {
    constructor() {
      this.reset(0, [], null);
    }

    reset(scan, columns, interval) {
      this.scan = scan;
      this.columns = columns;
      this.interval = interval;
      this.capacity = Math.max(1, Math.min(MAX_SCANS, Math.floor(MAX_VALUES / Math.max(1, columns.length))));
      this.index = new Float64Array(this.capacity);
      this.values = columns.map(() => new Float64Array(this.capacity));
      this.head = 0;
      this.count = 0;
      this.next = null;    // the index the next scan should have (a page may join mid-scan)
      this.gaps = 0;       // scans of this scan that never reached the page
      this.received = 0;
    }

    append(first, rows) {
      if (this.next !== null && first > this.next) this.gaps += first - this.next;
      for (let r = 0; r < rows.length; r++) {
        let at = this.head + this.count;
        if (this.count === this.capacity) {
          this.head = (this.head + 1) % this.capacity;
        } else {
          this.count++;
        }
        at %= this.capacity;
        this.index[at] = first + r;
        const row = rows[r];
        for (let c = 0; c < this.values.length; c++) this.values[c][at] = row[c];
      }
      this.next = first + rows.length;
      this.received += rows.length;
    }

    at(k) {
      return (this.head + k) % this.capacity;
    }

    time(k) {
      return this.index[this.at(k)] * this.interval;
    }

    latestTime() {
      return this.count ? this.time(this.count - 1) : 0;
    }

    // The first kept scan at or after `t` seconds.
    firstFrom(t) {
      let lo = 0, hi = this.count;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (this.time(mid) < t) lo = mid + 1; else hi = mid;
      }
      return lo;
    }

    snapshot() {
      const order = Array.from({ length: this.count }, (_, k) => this.at(k));
      return {
        scan: this.scan, columns: this.columns, interval: this.interval, gaps: this.gaps,
        received: this.received, missed: view.missed,
        index: order.map((p) => this.index[p]),
        values: this.values.map((v) => order.map((p) => v[p])),
      };
    }
  }

  // One strip chart: the columns of one main channel, volts against seconds.
  class Chart {
    constructor(title, columns, names) {
      this.columns = columns;
      this.element = document.createElement("div");
      this.element.className = "chart";
      const heading = document.createElement("h2");
      const name = document.createElement("span");
      name.textContent = title;
      heading.appendChild(name);
      columns.forEach((c) => {
        const key = document.createElement("span");
        key.className = "key";
        key.style.color = COLOURS[c % COLOURS.length];
        key.textContent = "— " + names[c];
        heading.appendChild(key);
      });
      this.canvas = document.createElement("canvas");
      this.canvas.addEventListener("wheel", (e) => {
        e.preventDefault();
        zoom(e.deltaY > 0 ? 1.25 : 0.8);
      }, { passive: false });
      this.element.append(heading, this.canvas);
    }

    draw(model, t0, t1) {
      const canvas = this.canvas, ratio = window.devicePixelRatio || 1;
      const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
      const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      }
      const ctx = canvas.getContext("2d");
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      const w = width / ratio, h = height / ratio;
      const left = 62, right = 10, top = 8, bottom = 22;
      ctx.clearRect(0, 0, w, h);
      const from = model.firstFrom(t0), to = model.count;
      let lo = Infinity, hi = -Infinity;
      for (const c of this.columns) {
        const v = model.values[c];
        for (let k = from; k < to; k++) {
          const x = v[model.at(k)];
          if (x < lo) lo = x;
          if (x > hi) hi = x;
        }
      }
      if (!(hi >= lo)) { lo = -1; hi = 1; }
      if (hi - lo < 1e-6) { lo -= 0.5; hi += 0.5; }
      const pad = (hi - lo) * 0.05;
      lo -= pad; hi += pad;
      const px = (t) => left + (t - t0) / (t1 - t0) * (w - left - right);
      const py = (v) => top + (hi - v) / (hi - lo) * (h - top - bottom);
      axes(ctx, { w, h, left, right, top, bottom, t0, t1, lo, hi, px, py });
      ctx.save();
      ctx.beginPath();
      ctx.rect(left, top, w - left - right, h - top - bottom);
      ctx.clip();
      for (const c of this.columns) {
        ctx.strokeStyle = COLOURS[c % COLOURS.length];
        ctx.lineWidth = 1.2;
        trace(ctx, model, model.values[c], from, to, px, py);
      }
      ctx.restore();
    }
  }

  // Every scan of the window, several per pixel column drawn as that
  // column's range, so that a spike is never skipped.
  function trace(ctx, model, v, from, to, px, py) {
    ctx.beginPath();
    let column = null, first = 0, low = 0, high = 0, last = 0, started = false;
    const flush = () => {
      if (!started) { ctx.moveTo(column, py(first)); started = true; } else ctx.lineTo(column, py(first));
      if (low !== high) { ctx.lineTo(column, py(low)); ctx.lineTo(column, py(high)); }
      ctx.lineTo(column, py(last));
    };
    for (let k = from; k < to; k++) {
      const x = Math.round(px(model.time(k))), y = v[model.at(k)];
      if (x !== column) {
        if (column !== null) flush();
        column = x; first = low = high = last = y;
      } else {
        if (y < low) low = y;
        if (y > high) high = y;
        last = y;
      }
    }
    if (column !== null) flush();
    ctx.stroke();
  }

  // Round values between lo and hi, about `count` of them, with the digits
  // they need.
  function ticks(lo, hi, count) {
    const raw = (hi - lo) / count, magnitude = Math.pow(10, Math.floor(Math.log10(raw)));
    const n = raw / magnitude;
    const step = magnitude * (n < 1.5 ? 1 : n < 3.5 ? 2 : n < 7.5 ? 5 : 10);
    const values = [];
    for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) values.push(v);
    return { values, digits: Math.max(0, -Math.floor(Math.log10(step))) };
  }

  function line(ctx, x0, y0, x1, y1) {
    ctx.beginPath();
    ctx.moveTo(x0, y0);
    ctx.lineTo(x1, y1);
    ctx.stroke();
  }

  function axes(ctx, a) {
    ctx.strokeStyle = "#e3e6ec";
    ctx.fillStyle = "#5b6478";
    ctx.lineWidth = 1;
    ctx.font = "11px system-ui, sans-serif";
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    const volts = ticks(a.lo, a.hi, 5);
    for (const v of volts.values) {
      const y = Math.round(a.py(v)) + 0.5;
      line(ctx, a.left, y, a.w - a.right, y);
      ctx.fillText(v.toFixed(volts.digits) + " V", a.left - 4, y);
    }
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    const seconds = ticks(a.t0, a.t1, 8);
    for (const t of seconds.values) {
      const x = Math.round(a.px(t)) + 0.5;
      line(ctx, x, a.top, x, a.h - a.bottom);
      ctx.fillText(t.toFixed(seconds.digits) + " s", x, a.h - a.bottom + 4);
    }
  }

  // Charts: one per main channel (the full-scale words of scan type 2 have
  // their own), each with the columns of that channel.
  function chartsFor(columns) {
    const groups = new Map();
    columns.forEach((name, c) => {
      const main = /^(\d+)-/.exec(name);
      const title = main ? "main channel " + main[1] : "full scale";
      if (!groups.has(title)) groups.set(title, []);
      groups.get(title).push(c);
    });
    return Array.from(groups, ([title, cs]) => new Chart(title, cs, columns));
  }

  const model = new Model();
  const view = {
    window: 10, paused: false, pausedAt: 0, dirty: true, charts: [], missed: 0, frames: 0,
    lastData: 0, state: null, formRev: -1,
  };
  const timing = [];     // {scan, first, count, arrived, drawn}: epoch milliseconds
  let pending = [];      // blocks received and not yet drawn

  function zoom(factor) {
    const shortest = Math.max(0.05, 20 * (model.interval || 0.001));
    const longest = Math.max(shortest, model.capacity * (model.interval || 0.001));
    view.window = Math.min(longest, Math.max(shortest, view.window * factor));
    $("window").textContent = (view.window < 10 ? view.window.toPrecision(2) : Math.round(view.window)) + " s";
    view.dirty = true;
  }

  function rebuild() {
    const charts = $("charts");
    charts.replaceChildren();
    view.charts = chartsFor(model.columns);
    view.charts.forEach((c) => charts.appendChild(c.element));
    const body = $("last").tBodies[0];
    body.replaceChildren();
    model.columns.forEach((name) => {
      const row = body.insertRow();
      row.insertCell().textContent = name;
      const cell = row.insertCell();
      cell.className = "value";
      cell.textContent = "–";
    });
    view.dirty = true;
  }

  function showLastValues() {
    if (!model.count) return;
    const cells = $("last").tBodies[0].rows, at = model.at(model.count - 1);
    for (let c = 0; c < cells.length; c++) cells[c].cells[1].textContent = model.values[c][at].toFixed(6);
  }

  function frame() {
    if (view.dirty && view.charts.length) {
      const end = view.paused ? view.pausedAt : model.latestTime();
      const t0 = Math.max(0, end - view.window);
      for (const chart of view.charts) chart.draw(model, t0, t0 + view.window);
      view.frames++;
      showLastValues();
      const drawn = now();
      for (const p of pending) { p.drawn = drawn; timing.push(p); }
      pending = [];
      if (timing.length > TIMING_KEPT) timing.splice(0, timing.length - TIMING_KEPT);
      view.dirty = false;
    }
    requestAnimationFrame(frame);
  }

  function onData(event) {
    const arrived = now();
    const block = JSON.parse(event.data);
    view.missed = block.missed;
    $("missed").textContent = block.missed;
    if (block.scan !== model.scan) return;  // a block of an earlier scan
    model.append(block.first, block.rows);
    view.lastData = arrived;
    pending.push({ scan: block.scan, first: block.first, count: block.rows.length, arrived, drawn: 0 });
    if (pending.length > TIMING_KEPT) pending.splice(0, pending.length - TIMING_KEPT);
    if (!view.paused) view.dirty = true;
  }

  function fillForm(form) {
    const fields = $("setup").elements;
    for (const [name, value] of Object.entries(form)) {
      const field = fields.namedItem(name);
      if (!field) continue;
      if (field.type === "checkbox") field.checked = !!value; else field.value = value === null ? "" : value;
    }
  }

  function onState(event) {
    const s = JSON.parse(event.data);
    view.state = s;
    if (s.scan !== model.scan && s.state === "scanning") {
      model.reset(s.scan, s.columns, s.interval);
      view.paused = false;
      $("pause").textContent = "Pause";
      rebuild();
    } else if (!view.charts.length && s.columns.length) {
      model.reset(model.scan, s.columns, s.interval);  // empty charts until a scan starts
      rebuild();
    }
    if (s.form_rev !== view.formRev) {
      view.formRev = s.form_rev;
      fillForm(s.form);
    }
    const badge = $("state");
    badge.textContent = s.state;
    badge.className = "state " + s.state.replace(" ", "-");
    $("cause").textContent = s.cause;
    $("rate").textContent = s.state === "scanning" ? s.rate.toFixed(1) : "–";
    $("interval").textContent = s.interval ? (s.interval * 1000).toFixed(4) + " ms" : "–";
    $("taken").textContent = s.taken;
    $("backlog").textContent = s.backlog;
    $("dropped").textContent = s.dropped;
    $("scan-log").textContent = s.scan_log ? s.scan_log.split("/").pop() : "none";
    $("scan-log").title = s.scan_log;
    $("port").textContent = "COM" + (s.port + 1);
    const idle = s.state === "stopped" || s.state === "fault";
    $("setup-fields").disabled = !idle;
    $("start").disabled = !idle;
    $("stop").disabled = idle;
    $("digital-fields").disabled = !idle;
  }

  // A scan that has gone quiet shows it before the driver gives up on it.
  function watchSilence() {
    const s = view.state;
    if (s && s.state === "scanning" && s.interval) {
      const quiet = (now() - Math.max(view.lastData, view.stateSince || 0)) / 1000;
      if (quiet > Math.max(2, 3 * s.interval)) $("cause").textContent = "no scans for " + quiet.toFixed(0) + " s";
    }
  }

  async function post(path, body) {
    const answer = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-QX40-Token": token },
      body: JSON.stringify(body || {}),
    });
    const result = await answer.json().catch(() => ({}));
    if (!answer.ok) throw new Error(result.error || "the server answered " + answer.status);
    return result;
  }

  function say(id, text, error) {
    const p = $(id);
    p.textContent = text;
    p.className = error ? "error" : "";
  }

  function formFields() {
    const fields = {};
    for (const field of $("setup").elements) {
      if (!field.name) continue;
      fields[field.name] = field.type === "checkbox" ? field.checked : field.value;
    }
    return fields;
  }

  function connect() {
    const events = new EventSource("/events");
    events.addEventListener("state", (e) => {
      if (!view.state || JSON.parse(e.data).state !== view.state.state) view.stateSince = now();
      onState(e);
    });
    events.addEventListener("data", onData);
    events.onerror = () => {
      const badge = $("state");
      badge.textContent = "no connection";
      badge.className = "state fault";
      $("cause").textContent = "the monitor's server does not answer; the page tries again";
    };
  }

  $("setup").addEventListener("submit", (e) => {
    e.preventDefault();
    say("message", "starting…", false);
    post("/start", formFields()).then(() => say("message", "", false), (err) => say("message", err.message, true));
  });
  $("stop").addEventListener("click", () => {
    post("/stop").then(() => say("message", "", false), (err) => say("message", err.message, true));
  });
  $("digital").addEventListener("submit", (e) => {
    e.preventDefault();
    post("/digital-out", { value: $("digital").elements.namedItem("value").value }).then(
      (r) => say("digital-message", "sent " + r.value, false), (err) => say("digital-message", err.message, true));
  });
  $("read-digin").addEventListener("click", () => {
    post("/digital-in").then((r) => {
      $("digin").textContent = r.value + " (0b" + r.value.toString(2).padStart(8, "0") + ")";
      say("digital-message", "", false);
    }, (err) => say("digital-message", err.message, true));
  });
  $("pause").addEventListener("click", () => {
    view.paused = !view.paused;
    view.pausedAt = model.latestTime();
    $("pause").textContent = view.paused ? "Resume" : "Pause";
    view.dirty = true;
  });
  $("zoom-in").addEventListener("click", () => zoom(0.5));
  $("zoom-out").addEventListener("click", () => zoom(2));
  window.addEventListener("resize", () => { view.dirty = true; });

  // For whoever looks at the page from outside (the tests, the bench).
  window.monitor = { model, view, timing };
  connect();
  setInterval(watchSilence, 500);
  requestAnimationFrame(frame);
})();
