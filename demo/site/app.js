// Shows what the desktop shell gives this page. In a normal browser none of
// the shell's globals exist, and the page says so instead of failing.
(function () {
  const $ = (id) => document.getElementById(id);
  const internals = window.__LUMEN_INTERNALS__;
  const insideShell = window.isLumen === true;

  $("is-lumen").textContent = String(window.isLumen === true);
  $("page-url").textContent = location.origin;

  const metadata = internals && internals.metadata;
  $("window-label").textContent =
    (metadata && metadata.currentWindow && metadata.currentWindow.label) || "–";
  $("webview-label").textContent =
    (metadata && metadata.currentWebview && metadata.currentWebview.label) || "–";

  const status = $("bridge-status");
  if (insideShell) {
    status.dataset.state = "inside";
    $("bridge-text").textContent = "Running inside KIVO desktop";
  } else {
    status.dataset.state = "outside";
    $("bridge-text").textContent = "Not inside KIVO desktop";
  }

  if (!internals || typeof internals.invoke !== "function") {
    return;
  }
  const section = $("invoke");
  const button = $("version-button");
  const result = $("version-result");
  section.hidden = false;
  button.addEventListener("click", async () => {
    button.disabled = true;
    result.className = "";
    result.textContent = "Asking…";
    try {
      const version = await internals.invoke("plugin:app|version");
      result.className = "ok";
      result.textContent = "KIVO desktop " + version;
    } catch (error) {
      result.className = "error";
      result.textContent = typeof error === "string" ? error : String(error);
    } finally {
      button.disabled = false;
    }
  });
})();
