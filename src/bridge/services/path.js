// Path constants of this platform for the page, beside the path commands.
window.__LUMEN_INTERNALS__.plugins.path = { sep: '/', delimiter: ':' }
