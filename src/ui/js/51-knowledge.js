// Knowledge Base view: the articles the agent saved, searchable, each opened
// on a page of its own and deletable.
const kb = {
  list: null,        // articles of the last listing; null until loaded
  loading: false,
  q: '',             // the search the list shows ('' = all)
  viewing: null      // the open article, or null for the list
};

// Tags come as a list, or as the JSON text of one; anything else gives none.
function kbTags(tags) {
  let list = tags;
  if (typeof tags === 'string') {
    try { list = JSON.parse(tags); } catch (e) { return []; }
  }
  if (!Array.isArray(list)) return [];
  return list.filter((t) => t !== null && t !== undefined && typeof t !== 'object').map(String);
}

function kbTagsHtml(tags, max) {
  const list = max ? tags.slice(0, max) : tags;
  if (!list.length) return '';
  return '<div class="kb-tags">' + list.map((t) => '<span class="kb-tag">' + esc(t) + '</span>').join('') + '</div>';
}

function kbOnView() { return getRoute() === '/knowledge'; }

function kbWire() {
  const input = $('kbSearch');
  if (input) input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); kbSearch(); } });
}

function kbPaint() {
  const el = $('kelView');
  if (!el || !kbOnView()) return;
  el.innerHTML = renderKnowledgeView();
  kbWire();
}

async function kbLoad() {
  if (kb.loading) return;
  kb.loading = true;
  const q = kb.q;
  let list = [];
  try {
    const reply = await api('/api/articles' + (q ? '?q=' + encodeURIComponent(q) : ''), { silent: true });
    if (reply && Array.isArray(reply.articles)) list = reply.articles.filter((a) => a && typeof a === 'object');
  } catch (e) { /* shown as an empty list */ }
  kb.loading = false;
  if (q !== kb.q) { kbLoad(); return; }
  kb.list = list;
  kbPaint();
}

function kbRefresh() {
  kb.list = null;
  kbPaint();
  kbLoad();
}

function kbSearch() {
  const input = $('kbSearch');
  kb.q = input ? input.value.trim() : '';
  kbRefresh();
}

function kbClearSearch() {
  kb.q = '';
  kbRefresh();
}

function kbByline(a) {
  let html = '<span>' + esc(timeAgo(a.created_at)) + '</span>';
  if (a.created_by) html += '<span> \u00b7 by ' + esc(a.created_by) + '</span>';
  return html;
}

function kbCardHtml(a) {
  return '<div class="kb-card" role="button" tabindex="0" onclick="kbOpen(\'' + jsArg(a.id) + '\')">' +
    '<div class="kb-card-title">' + esc(a.title || 'Untitled') + '</div>' +
    (a.summary ? '<div class="kb-card-summary">' + esc(a.summary) + '</div>' : '') +
    kbTagsHtml(kbTags(a.tags), 4) +
    '<div class="kb-meta">' + kbByline(a) + '</div></div>';
}

function kbListHtml() {
  const list = kb.list || [];
  let html = '<div class="kb-head"><span class="kb-count">' + (kb.list ? list.length + ' articles' : '') + '</span>' +
    '<div class="kb-search"><input type="text" id="kbSearch" placeholder="Search articles..." value="' + esc(kb.q) + '">' +
    '<button class="btn" onclick="kbSearch()">Search</button>' +
    (kb.q ? '<button class="btn btn-ghost" onclick="kbClearSearch()">Clear</button>' : '') +
    '<button class="btn btn-ghost kb-refresh" onclick="kbRefresh()" title="Refresh">' + icon('refresh') + '</button>' +
    '</div></div>';
  if (!kb.list) return html + '<div class="kb-loading"><span class="spinner"></span></div>';
  if (!list.length) {
    return html + '<div class="kb-empty">' + icon('book', 'kb-empty-icon') + '<h3>No articles yet</h3>' +
      '<p>Ask the AI to research a topic \u2014 articles will appear here.</p></div>';
  }
  return html + '<div class="kb-grid">' + list.map(kbCardHtml).join('') + '</div>';
}

function kbArticleHtml(a) {
  let meta = kbByline(a);
  if (a.source_session) meta += '<span> \u00b7 session: ' + esc(a.source_session) + '</span>';
  return '<div class="kb-article">' +
    '<div class="kb-article-bar"><button class="btn" onclick="kbBack()">' + icon('back') + 'Back</button>' +
    '<button class="btn btn-danger" onclick="kbDelete(\'' + jsArg(a.id) + '\')">Delete</button></div>' +
    '<h1 class="kb-title">' + esc(a.title || 'Untitled') + '</h1>' +
    '<div class="kb-meta">' + meta + '</div>' +
    kbTagsHtml(kbTags(a.tags), 0) +
    (a.summary ? '<div class="kb-summary">' + esc(a.summary) + '</div>' : '') +
    '<div class="kb-content">' + esc(a.content || '') + '</div></div>';
}

async function kbOpen(id) {
  try {
    const article = await api('/api/articles/' + encodeURIComponent(id), { silent: true });
    if (!article || typeof article !== 'object') throw new Error('no article');
    kb.viewing = article;
  } catch (e) {
    toast('Failed to load article', 'error');
    kb.viewing = null;
  }
  kbPaint();
  const view = $('kelView');
  if (view) view.scrollTop = 0;
}

function kbBack() {
  kb.viewing = null;
  kbPaint();
}

function kbDelete(id) {
  kelConfirm('Delete this article permanently?', async () => {
    try {
      await api('/api/articles/' + encodeURIComponent(id), { method: 'DELETE', silent: true });
    } catch (e) {
      toast('Delete failed: ' + ((e && e.message) || e), 'error');
      return;
    }
    toast('Article deleted', 'success');
    kb.viewing = null;
    kbRefresh();
  }, { title: 'Delete Article' });
}

function renderKnowledgeView() {
  return '<div class="kb-wrap">' + (kb.viewing ? kbArticleHtml(kb.viewing) : kbListHtml()) + '</div>';
}

function afterKnowledgeView() {
  kbWire();
  if (!kb.list && !kb.viewing) kbLoad();
}

registerView('/knowledge', { title: 'Knowledge Base', render: renderKnowledgeView, after: afterKnowledgeView });

Object.assign(window, { kbBack, kbClearSearch, kbDelete, kbOpen, kbRefresh, kbSearch });
