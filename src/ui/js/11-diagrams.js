// Diagrams: placeholders rendered by the diagram library, with pan, zoom and
// PNG export. The library is large: it is loaded from the network when the
// first diagram needs it; when it cannot be loaded, each diagram shows its
// source as a code block.
const PZ_MIN = 0.15;
const PZ_MAX = 5;
let mermaidConfigured = false;

function configureMermaid() {
  if (!window.mermaid) return false;
  if (mermaidConfigured) return true;
  window.mermaid.initialize({
    startOnLoad: false,
    theme: 'dark',
    securityLevel: 'strict',
    flowchart: { useMaxWidth: false, htmlLabels: true, padding: 25, nodeSpacing: 50, rankSpacing: 60, wrappingWidth: 350 },
    themeVariables: {
      primaryColor: '#7c3aed', primaryTextColor: '#e2e2e8', primaryBorderColor: 'rgba(255,255,255,0.08)',
      lineColor: '#a855f7', secondaryColor: '#12121e', tertiaryColor: '#0a0a14', background: '#0c0c18',
      mainBkg: '#12121e', nodeBorder: 'rgba(255,255,255,0.08)', clusterBkg: 'rgba(124,58,237,0.08)',
      titleColor: '#c4b5fd', edgeLabelBackground: '#0a0a14', textColor: '#e2e2e8'
    }
  });
  mermaidConfigured = true;
  return true;
}

const MERMAID_URL = 'https://cdn.jsdelivr.net/npm/mermaid@11.17.2/dist/mermaid.min.js';
const MERMAID_INTEGRITY = 'sha384-EOXBFmc3gx5mb+vn0vPvvGqACToJD24hhacX5Yx+8NUUQrHIle/Qi5Bg9o3zKwW2';
let mermaidLoading = null;

// Loads the library once; resolves true when it is there.
function loadMermaid() {
  if (window.mermaid) return Promise.resolve(true);
  if (!mermaidLoading) {
    mermaidLoading = new Promise((resolve) => {
      const script = document.createElement('script');
      script.src = MERMAID_URL;
      script.integrity = MERMAID_INTEGRITY;
      script.crossOrigin = 'anonymous';
      script.async = true;
      script.id = 'kelMermaidLib';
      script.onload = () => resolve(!!window.mermaid);
      script.onerror = () => resolve(false);
      document.head.appendChild(script);
    });
  }
  return mermaidLoading;
}

// Without the library a diagram is shown as what it is: its source.
function showDiagramSources(pending) {
  for (const el of pending) {
    el.setAttribute('data-rendered', '1');
    el.innerHTML = '<pre class="mermaid-source"><code>' + esc(el.getAttribute('data-mermaid-src') || '') + '</code></pre>';
  }
}

async function renderMermaidBlocks() {
  if (!document.querySelector('.mermaid-render:not([data-rendered])')) return;
  if (!(await loadMermaid()) || !configureMermaid()) {
    showDiagramSources(document.querySelectorAll('.mermaid-render:not([data-rendered])'));
    return;
  }
  const pending = document.querySelectorAll('.mermaid-render:not([data-rendered])');
  for (const el of pending) {
    if (el.getAttribute('data-rendered')) continue;  // taken by a call that ran meanwhile
    el.setAttribute('data-rendered', '1');
    const id = 'mmd' + randId();
    try {
      const result = await window.mermaid.render(id, el.getAttribute('data-mermaid-src') || '');
      el.innerHTML = result.svg;
      setupDiagram(el);
    } catch (e) {
      const stray = document.getElementById('d' + id);
      if (stray) stray.remove();
      el.innerHTML = '<div class="mermaid-error">Diagram error: ' + esc((e && e.message) || String(e)) + '</div>';
    }
  }
}

function setupDiagram(el) {
  const svg = el.querySelector('svg');
  if (!svg) return;
  svg.removeAttribute('width');
  svg.removeAttribute('height');
  svg.style.overflow = 'visible';
  el.insertAdjacentHTML('beforeend',
    '<div class="pz-controls"><button title="Zoom in" onclick="pzZoom(this,1.3)">+</button>' +
    '<button title="Zoom out" onclick="pzZoom(this,0.7)">&minus;</button>' +
    '<button onclick="pzReset(this)">Reset</button>' +
    '<button onclick="pzExportPng(this)">Save PNG</button></div>');
  requestAnimationFrame(() => {
    growClippedLabels(svg);
    try {
      const b = svg.getBBox();
      const w = b.width + 80;
      const h = b.height + 80;
      svg.setAttribute('viewBox', (b.x - 40) + ' ' + (b.y - 40) + ' ' + w + ' ' + h);
      el._pz = { s: 1, x: 0, y: 0, w: w, h: h };
    } catch (e) {
      el._pz = { s: 1, x: 0, y: 0, w: 0, h: 0 };
    }
    pzFit(el);
    attachPanZoom(el);
  });
}

// Labels whose text wraps taller than their box get room, the node's shape too.
function growClippedLabels(svg) {
  for (const fo of svg.querySelectorAll('foreignObject')) {
    const inner = fo.firstElementChild;
    if (!inner) continue;
    const boxH = Number(fo.getAttribute('height')) || 0;
    const need = inner.scrollHeight;
    if (need <= boxH + 2) continue;
    const grow = need - boxH + 16;
    fo.setAttribute('height', boxH + grow);
    fo.setAttribute('y', (Number(fo.getAttribute('y')) || 0) - grow / 2);
    const node = fo.closest('.node');
    const rect = node && node.querySelector('rect');
    if (rect) {
      rect.setAttribute('height', (Number(rect.getAttribute('height')) || 0) + grow);
      rect.setAttribute('y', (Number(rect.getAttribute('y')) || 0) - grow / 2);
    }
  }
}

function pzContainer(button) {
  return button && button.closest ? button.closest('.mermaid-render, .sys-diagram') : null;
}

function pzApply(el) {
  const svg = el.querySelector('svg');
  const p = el._pz;
  if (!svg || !p) return;
  if (p.w && p.h) { svg.style.width = p.w + 'px'; svg.style.height = p.h + 'px'; }
  svg.style.transform = 'translate(' + p.x + 'px,' + p.y + 'px) scale(' + p.s + ')';
}

function pzFit(el) {
  const p = el._pz;
  if (!p) return;
  if (!p.w || !p.h) {
    try { const b = el.querySelector('svg').getBBox(); p.w = b.width + 80; p.h = b.height + 80; } catch (e) { /* none */ }
    if (!p.w || !p.h) { p.w = 800; p.h = 600; }
  }
  const cw = el.clientWidth || p.w;
  const ch = el.clientHeight || p.h;
  p.s = 0.92 * Math.min(cw / p.w, ch / p.h, 1);
  p.x = (cw - p.w * p.s) / 2;
  p.y = Math.max(0, (ch - p.h * p.s) / 2);
  pzApply(el);
}

function pzZoomAbout(el, factor, px, py) {
  const p = el._pz;
  if (!p) return;
  const s = Math.min(PZ_MAX, Math.max(PZ_MIN, p.s * factor));
  p.x = px - (px - p.x) * (s / p.s);
  p.y = py - (py - p.y) * (s / p.s);
  p.s = s;
  pzApply(el);
}

function pzZoom(button, factor) {
  const el = pzContainer(button);
  if (el) pzZoomAbout(el, factor, el.clientWidth / 2, el.clientHeight / 2);
}

function pzReset(button) {
  const el = pzContainer(button);
  if (el) pzFit(el);
}

function attachPanZoom(el) {
  if (el._pzAttached) return;
  el._pzAttached = true;
  el.addEventListener('wheel', (e) => {
    e.preventDefault();
    const r = el.getBoundingClientRect();
    pzZoomAbout(el, e.deltaY > 0 ? 0.9 : 1.1, e.clientX - r.left, e.clientY - r.top);
  }, { passive: false });
  el.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('.pz-controls') || !el._pz) return;
    e.preventDefault();
    const start = { x: e.clientX, y: e.clientY, px: el._pz.x, py: el._pz.y };
    el.classList.add('pz-dragging');
    const move = (ev) => {
      el._pz.x = start.px + ev.clientX - start.x;
      el._pz.y = start.py + ev.clientY - start.y;
      pzApply(el);
    };
    const up = () => {
      el.classList.remove('pz-dragging');
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  });
  let touch = null;
  const mid = (t) => ({ x: (t[0].clientX + t[1].clientX) / 2, y: (t[0].clientY + t[1].clientY) / 2 });
  const dist = (t) => Math.hypot(t[0].clientX - t[1].clientX, t[0].clientY - t[1].clientY);
  el.addEventListener('touchstart', (e) => {
    if (e.target.closest('.pz-controls') || !el._pz) return;
    const t = e.touches;
    touch = t.length >= 2 ? { pinch: true, d: dist(t), m: mid(t) } : { pinch: false, x: t[0].clientX, y: t[0].clientY };
  }, { passive: true });
  el.addEventListener('touchmove', (e) => {
    if (!touch || !el._pz) return;
    e.preventDefault();
    const t = e.touches;
    if (touch.pinch && t.length >= 2) {
      const r = el.getBoundingClientRect();
      const m = mid(t);
      const d = dist(t);
      el._pz.x += m.x - touch.m.x;
      el._pz.y += m.y - touch.m.y;
      if (touch.d > 0) pzZoomAbout(el, d / touch.d, m.x - r.left, m.y - r.top);
      else pzApply(el);
      touch.d = d; touch.m = m;
    } else if (!touch.pinch && t.length === 1) {
      el._pz.x += t[0].clientX - touch.x;
      el._pz.y += t[0].clientY - touch.y;
      touch.x = t[0].clientX; touch.y = t[0].clientY;
      pzApply(el);
    }
  }, { passive: false });
  el.addEventListener('touchend', () => { touch = null; });
}

// Label lines: the label's own lines; one long line is word-wrapped at 35.
function labelLines(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l);
  if (lines.length !== 1 || lines[0].length <= 30) return lines;
  const out = [];
  let cur = '';
  for (const word of lines[0].split(/\s+/)) {
    if (cur && (cur + ' ' + word).length > 35) { out.push(cur); cur = word; }
    else cur = cur ? cur + ' ' + word : word;
  }
  if (cur) out.push(cur);
  return out;
}

function pzExportPng(button) {
  const el = pzContainer(button);
  const live = el && el.querySelector('svg');
  if (!live) { toast('No diagram to export', 'error'); return; }
  const NS = 'http://www.w3.org/2000/svg';
  const clone = live.cloneNode(true);
  const liveLabels = live.querySelectorAll('foreignObject');
  clone.querySelectorAll('foreignObject').forEach((fo, i) => {
    const source = liveLabels[i];
    const lines = labelLines(source ? (source.innerText || source.textContent || '') : (fo.textContent || ''));
    if (!lines.length) { fo.remove(); return; }
    const x = (Number(fo.getAttribute('x')) || 0) + (Number(fo.getAttribute('width')) || 0) / 2;
    const cy = (Number(fo.getAttribute('y')) || 0) + (Number(fo.getAttribute('height')) || 0) / 2;
    const text = document.createElementNS(NS, 'text');
    text.setAttribute('text-anchor', 'middle');
    text.setAttribute('fill', '#e2e2e8');
    text.setAttribute('font-family', 'Inter,system-ui,sans-serif');
    text.setAttribute('font-size', '13');
    lines.forEach((line, n) => {
      const span = document.createElementNS(NS, 'tspan');
      span.setAttribute('x', x);
      span.setAttribute('y', cy + (n - (lines.length - 1) / 2) * 16 + 4.5);
      span.textContent = line;
      text.appendChild(span);
    });
    fo.replaceWith(text);
  });
  clone.querySelectorAll('path').forEach((p) => {
    const inMarker = p.closest('marker');
    if (inMarker) { if (!p.getAttribute('fill')) p.setAttribute('fill', '#a855f7'); return; }
    if (p.closest('.edgePaths, .edgePath, .flowchart-link') || p.classList.contains('flowchart-link')) {
      if (!p.getAttribute('stroke')) { p.setAttribute('stroke', '#a855f7'); p.setAttribute('fill', 'none'); }
    }
  });
  const shapeSel = '.node rect, .node polygon, .node circle, .node ellipse';
  const liveShapes = live.querySelectorAll(shapeSel);
  clone.querySelectorAll(shapeSel).forEach((shape, i) => {
    const src = liveShapes[i];
    if (!src) return;
    const cs = getComputedStyle(src);
    shape.setAttribute('fill', cs.fill);
    shape.setAttribute('stroke', cs.stroke);
  });
  clone.querySelectorAll('foreignObject, style').forEach((n) => n.remove());
  let vx = 0, vy = 0, w = 0, h = 0;
  const vb = (clone.getAttribute('viewBox') || '').split(/[\s,]+/).map(Number);
  if (vb.length === 4 && vb[2] > 0 && vb[3] > 0) { [vx, vy, w, h] = vb; }
  else {
    w = Number(clone.getAttribute('width')) || 800;
    h = Number(clone.getAttribute('height')) || 600;
    clone.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
  }
  const bg = document.createElementNS(NS, 'rect');
  bg.setAttribute('x', vx); bg.setAttribute('y', vy);
  bg.setAttribute('width', w); bg.setAttribute('height', h);
  bg.setAttribute('fill', '#0c0c18');
  clone.insertBefore(bg, clone.firstChild);
  clone.setAttribute('xmlns', NS);
  clone.setAttribute('width', w);
  clone.setAttribute('height', h);
  clone.removeAttribute('style');
  const data = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(new XMLSerializer().serializeToString(clone));
  const img = new Image();
  img.onload = () => {
    const canvas = document.createElement('canvas');
    canvas.width = Math.ceil(w * 2);
    canvas.height = Math.ceil(h * 2);
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#0c0c18';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
    canvas.toBlob((blob) => {
      if (!blob) { toast('PNG export failed', 'error'); return; }
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = 'agent-flow-' + new Date().toISOString().slice(0, 10) + '.png';
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
      toast('PNG exported', 'success');
    }, 'image/png');
  };
  img.onerror = () => toast('PNG export failed - try zooming in first', 'error');
  img.src = data;
}
