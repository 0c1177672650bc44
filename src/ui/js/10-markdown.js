// Markdown rendering. The text is escaped before any rule runs, so the model
// can never inject markup; links and media are kept only for safe targets.
const MEDIA_VIDEO = /\.(mp4|webm|mov)$/i;

// Undoes esc() (the only entities an escaped text holds).
function unesc(text) {
  return text.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

// The scheme of an address as a browser reads it (blanks and control
// characters ignored), lower-cased; '' for a relative address.
function urlScheme(url) {
  const s = url.replace(/[\u0000-\u0020\u007f]/g, '').toLowerCase();
  const m = /^([a-z][a-z0-9+.-]*):/.exec(s);
  return m ? m[1] : '';
}

function isSafeLink(escapedUrl) {
  const url = unesc(escapedUrl);
  const scheme = urlScheme(url);
  return scheme === '' || scheme === 'http' || scheme === 'https' || scheme === 'mailto';
}

function isSafeMedia(escapedUrl) {
  const url = unesc(escapedUrl);
  const scheme = urlScheme(url);
  if (scheme === '' || scheme === 'http' || scheme === 'https') return true;
  return scheme === 'data' && /^data:image\//i.test(url.replace(/[\u0000-\u0020\u007f]/g, ''));
}

// Inline rules over one escaped line. Generated markup is parked behind
// \u0001n\u0001 tokens so later rules never rewrite it.
function mdInline(escaped) {
  const parked = [];
  const park = (html) => '\u0001' + (parked.push(html) - 1) + '\u0001';
  let s = escaped;
  s = s.replace(/!\[([^\]]*)\]\(([^)\s]+)\)/g, (whole, alt, url) => {
    if (!isSafeMedia(url)) return whole;
    if (MEDIA_VIDEO.test(unesc(url))) {
      return park('<figure><video src="' + url + '" controls preload="metadata"></video>' +
        (alt ? '<figcaption>' + alt + '</figcaption>' : '') + '</figure>');
    }
    return park('<figure><img src="' + url + '" alt="' + alt + '" loading="lazy" onclick="openLightbox(this.src)">' +
      (alt ? '<figcaption>' + alt + '</figcaption>' : '') + '</figure>');
  });
  s = s.replace(/`([^`]+)`/g, (whole, code) => park('<code>' + code + '</code>'));
  s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  s = s.replace(/\*([^*]+)\*/g, '<em>$1</em>');
  s = s.replace(/~~([^~]+)~~/g, '<del>$1</del>');
  s = s.replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, (whole, label, url) => {
    if (!isSafeLink(url)) return whole;
    return park('<a href="' + url + '" target="_blank" rel="noopener">' + label + '</a>');
  });
  s = s.replace(/@([^\s@<>&\u0001]+)/g, (whole) => park('<span class="mention">' + whole + '</span>'));
  for (let i = 0; i < 3 && s.indexOf('\u0001') !== -1; i++) {
    s = s.replace(/\u0001(\d+)\u0001/g, (whole, n) => parked[Number(n)]);
  }
  return s;
}

function mdCodeBlock(lang, lines) {
  const src = lines.join('\n');
  if (lang.toLowerCase() === 'mermaid') {
    return '<div class="code-box mermaid-box"><div class="code-head"><span>mermaid</span></div>' +
      '<div class="mermaid-render" id="mm' + randId() + '" data-mermaid-src="' + esc(src) + '"></div></div>';
  }
  const id = 'cb' + randId();
  return '<div class="code-box"><div class="code-head"><span>' + esc(lang || 'code') + '</span>' +
    '<button class="copy-btn" onclick="copyCode(\'' + id + '\')">Copy</button></div>' +
    '<pre id="' + id + '"><code>' + esc(src) + '</code></pre></div>';
}

function mdTable(rows) {
  const cells = (row) => row.split('|').map((c) => c.trim()).filter((c) => c !== '');
  let html = '<table><thead><tr>';
  for (const c of cells(rows[0])) html += '<th>' + mdInline(esc(c)) + '</th>';
  html += '</tr></thead><tbody>';
  for (let i = 2; i < rows.length; i++) {
    html += '<tr>';
    for (const c of cells(rows[i])) html += '<td>' + mdInline(esc(c)) + '</td>';
    html += '</tr>';
  }
  return html + '</tbody></table>';
}

function md(text) {
  if (!text) return '';
  const lines = String(text).replace(/\u0001/g, '').replace(/\r\n?/g, '\n').split('\n');
  let out = '';
  let fence = null;  // { lang, lines } while inside a fenced block
  let list = null;   // 'ul' or 'ol'
  let table = [];
  const endList = () => { if (list) { out += '</' + list + '>'; list = null; } };
  const endTable = () => { if (table.length) { out += mdTable(table); table = []; } };
  const item = (kind, html) => {
    if (list !== kind) { endList(); out += '<' + kind + '>'; list = kind; }
    out += '<li>' + html + '</li>';
  };
  for (const line of lines) {
    if (fence) {
      if (line.startsWith('```')) { out += mdCodeBlock(fence.lang, fence.lines); fence = null; }
      else fence.lines.push(line);
      continue;
    }
    if (line.startsWith('```')) {
      endList(); endTable();
      fence = { lang: line.slice(3).trim(), lines: [] };
      continue;
    }
    const trimmed = line.trim();
    if (trimmed.startsWith('|') && trimmed.indexOf('|') !== -1) {
      endList();
      table.push(trimmed);
      continue;
    }
    endTable();
    let m;
    if (!trimmed) { endList(); continue; }
    if ((m = /^(#{1,4})\s+(.*)$/.exec(line))) {
      endList();
      const level = m[1].length;
      out += '<h' + level + '>' + mdInline(esc(m[2])) + '</h' + level + '>';
    } else if (/^-{3,}\s*$/.test(line)) {
      endList(); out += '<hr>';
    } else if (line.startsWith('> ')) {
      endList(); out += '<blockquote>' + mdInline(esc(line.slice(2))) + '</blockquote>';
    } else if ((m = /^[-*] (.*)$/.exec(line))) {
      item('ul', mdInline(esc(m[1])));
    } else if ((m = /^\d+\.\s+(.*)$/.exec(line))) {
      item('ol', mdInline(esc(m[1])));
    } else {
      endList(); out += '<p>' + mdInline(esc(line)) + '</p>';
    }
  }
  endList();
  endTable();
  if (fence && fence.lines.length) out += mdCodeBlock(fence.lang, fence.lines);
  return out;
}

function copyCode(id) {
  const el = $(id);
  if (!el) return;
  const text = el.textContent;
  const done = () => toast('Copied', 'success');
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, () => toast('Copy failed', 'error'));
  } else {
    const ta = document.createElement('textarea');
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); done(); } catch (e) { toast('Copy failed', 'error'); }
    ta.remove();
  }
}

function openLightbox(src) {
  const old = $('kelLightbox');
  if (old) old.remove();
  const box = document.createElement('div');
  box.id = 'kelLightbox';
  box.className = 'lightbox';
  let media;
  if (/\.(mp4|webm|mov)(\?.*)?$/i.test(String(src))) {
    media = document.createElement('video');
    media.controls = true;
    media.autoplay = true;
  } else {
    media = document.createElement('img');
  }
  media.src = String(src);
  box.appendChild(media);
  const close = document.createElement('button');
  close.className = 'lightbox-close';
  close.title = 'Close';
  close.setAttribute('aria-label', 'Close');
  close.textContent = '\u2715';
  close.addEventListener('click', () => box.remove());
  box.appendChild(close);
  box.addEventListener('click', (e) => { if (e.target === box) box.remove(); });
  document.body.appendChild(box);
  close.focus();
}
