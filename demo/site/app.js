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

  // Every service the shell offers the page today, one button a command.
  const groups = [
    ["Application", [
      ["name", "plugin:app|name"], ["version", "plugin:app|version"], ["identifier", "plugin:app|identifier"],
      ["bridge version", "plugin:app|lumen_version"], ["package kind", "plugin:app|bundle_type"],
    ]],
    ["Window", [
      ["title", "plugin:window|title"],
      ["set title", "plugin:window|set_title", () => ({value: "KIVO – " + new Date().toLocaleTimeString()})],
      ["inner size", "plugin:window|inner_size"], ["outer position", "plugin:window|outer_position"],
      ["scale factor", "plugin:window|scale_factor"], ["theme", "plugin:window|theme"],
      ["current monitor", "plugin:window|current_monitor"], ["cursor", "plugin:window|cursor_position"],
      ["maximised?", "plugin:window|is_maximized"], ["toggle maximise", "plugin:window|internal_toggle_maximize"],
      ["badge 3", "plugin:window|set_badge_count", () => ({value: 3})],
      ["clear badge", "plugin:window|set_badge_count", () => ({value: null})],
      ["all windows", "plugin:window|get_all_windows"],
      ["a window that is not there", "plugin:window|title", () => ({label: "nope"})],
    ]],
    ["Web view", [
      ["all web views", "plugin:webview|get_all_webviews"], ["size", "plugin:webview|webview_size"],
      ["position", "plugin:webview|webview_position"],
    ]],
    ["Deep links and resources", [
      ["current deep link", "plugin:deep-link|get_current"],
      ["close resource 7", "plugin:resources|close", () => ({rid: 7})],
    ]],
    ["Refused by the permission table", [
      ["close the window", "plugin:window|close"], ["zoom", "plugin:webview|set_webview_zoom", () => ({value: 2})],
    ]],
  ];
  const tryOutput = $("try-result");
  for (const [title, commands] of groups) {
    const group = document.createElement("div");
    group.className = "try-group";
    const heading = document.createElement("h3");
    heading.textContent = title;
    group.appendChild(heading);
    for (const [text, command, args] of commands) {
      const commandButton = document.createElement("button");
      commandButton.type = "button";
      commandButton.textContent = text;
      commandButton.title = command;
      commandButton.addEventListener("click", async () => {
        tryOutput.className = "";
        tryOutput.textContent = command + " …";
        try {
          const answer = await internals.invoke(command, args ? args() : undefined);
          tryOutput.className = "ok";
          tryOutput.textContent = command + " → " + JSON.stringify(answer);
        } catch (error) {
          tryOutput.className = "error";
          tryOutput.textContent = command + " ✗ " + (typeof error === "string" ? error : String(error));
        }
      });
      group.appendChild(commandButton);
    }
    $("try-groups").appendChild(group);
  }
  $("try").hidden = false;
})();
