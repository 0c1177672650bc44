// Views. Each later view replaces its entry here with the real one; until
// then it shows an empty frame under its title.
function emptyView(title) {
  return { title: title, render: () => '<div class="view-empty"></div>' };
}
registerView('/chat', emptyView('Chat'));
