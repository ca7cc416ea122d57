// Which window and web view this page lives in. The shell fills in the labels.
Object.defineProperty(window.__LUMEN_INTERNALS__, 'metadata', {
  value: {
    currentWindow: { label: __TEMPLATE_window_label__ },
    currentWebview: { label: __TEMPLATE_webview_label__ }
  }
})
