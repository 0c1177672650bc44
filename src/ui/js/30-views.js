// Views. Each later view replaces its entry here with the real one; until
// then it shows an empty frame under its title.
function emptyView(title) {
  return { title: title, render: () => '<div class="view-empty"></div>' };
}
registerView('/chat', emptyView('Chat'));
registerView('/assets', emptyView('Assets'));
registerView('/tools', emptyView('Tool Forge'));
registerView('/files', emptyView('Files'));
registerView('/knowledge', emptyView('Knowledge Base'));
registerView('/apps', emptyView('Apps'));
registerView('/services', emptyView('Services'));
registerView('/usage', emptyView('Usage'));
registerView('/system', emptyView('System'));
registerView('/logs', emptyView('Logs'));
registerView('/servers', emptyView('Servers'));
