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
    ["Notifications", [
      ["permission", "plugin:notification|is_permission_granted"],
      ["request permission", () => Notification.requestPermission()],
      ["show one", () => {
        new Notification("Hello from the demo page", {body: "Sent at " + new Date().toLocaleTimeString()});
        return "sent (look at your desktop's notifications)";
      }],
    ]],
    ["Operating system", [
      ["facts", () => Object.assign({}, window.__LUMEN_OS_PLUGIN_INTERNALS__)],
      ["locale", "plugin:os|locale"],
      ["platform as a command", "plugin:os|platform"],
    ]],
    ["Links and files", [
      ["open debian.org", "plugin:opener|open_url", () => ({url: "https://www.debian.org/"})],
      ["open a file URL", "plugin:opener|open_url", () => ({url: "file:///etc/hostname"})],
      ["open with firefox", "plugin:opener|open_url", () => ({url: "https://www.debian.org/", with: "firefox"})],
      ["show /etc/hostname", "plugin:opener|reveal_item_in_dir", () => ({paths: ["/etc/hostname"]})],
      ["window.open", () => String(window.open("https://www.debian.org/News/"))],
    ]],
    ["Updates", [
      ["check for an update", "plugin:updater|check"],
      ["check with a 1 ms limit", "plugin:updater|check", () => ({timeout: 1})],
    ]],
    ["Window state (moved and resized windows come back where they were)", [
      ["save now", "plugin:window-state|save_window_state"],
      ["save sizes only", "plugin:window-state|save_window_state", () => ({flags: 1})],
      ["put the window back", "plugin:window-state|restore_state", () => ({label: "main"})],
      ["file name", "plugin:window-state|filename"],
      ["invalid flags", "plugin:window-state|save_window_state", () => ({flags: 64})],
    ]],
    ["Process", [
      ["restart", "plugin:process|restart"],
      ["exit with status 3", "plugin:process|exit", () => ({code: 3})],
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
    // An entry is a command with its arguments, or a page action of its own.
    for (const [text, command, args] of commands) {
      const commandButton = document.createElement("button");
      const name = typeof command === "function" ? text : command;
      commandButton.type = "button";
      commandButton.textContent = text;
      commandButton.title = name;
      commandButton.addEventListener("click", async () => {
        tryOutput.className = "";
        tryOutput.textContent = name + " …";
        try {
          const answer = typeof command === "function"
            ? await command()
            : await internals.invoke(command, args ? args() : undefined);
          tryOutput.className = "ok";
          tryOutput.textContent = name + " → " + JSON.stringify(answer);
        } catch (error) {
          tryOutput.className = "error";
          tryOutput.textContent = name + " ✗ " + (typeof error === "string" ? error : String(error));
        }
      });
      group.appendChild(commandButton);
    }
    $("try-groups").appendChild(group);
  }
  $("try").hidden = false;

  // Self-update, step by step: check, download with progress, install, restart.
  const update = {offer: null, bytes: null};
  const updateResult = $("update-result");
  const progress = $("update-progress");
  const say = (text, ok) => {
    updateResult.className = ok ? "ok" : "error";
    updateResult.textContent = text;
  };
  const step = (id, action) => $(id).addEventListener("click", async () => {
    try {
      await action();
    } catch (error) {
      say(typeof error === "string" ? error : String(error), false);
    }
  });
  step("update-check", async () => {
    update.offer = await internals.invoke("plugin:updater|check");
    $("update-download").disabled = !update.offer;
    say(update.offer ? "version " + update.offer.version + " is available: " + (update.offer.body || "")
                     : "no update", true);
  });
  step("update-download", async () => {
    let received = 0;
    let total = null;
    const onEvent = "__CHANNEL__:" + internals.transformCallback(({message}) => {
      if (message.event === "Started") total = message.data.contentLength;
      if (message.event === "Progress") received += message.data.chunkLength;
      progress.max = total || Math.max(received, 1);
      progress.value = message.event === "Finished" ? progress.max : received;
    });
    update.bytes = await internals.invoke("plugin:updater|download", {rid: update.offer.rid, onEvent});
    $("update-install").disabled = false;
    say("downloaded " + received + " bytes; signature verified", true);
  });
  step("update-install", async () => {
    await internals.invoke("plugin:updater|install", {updateRid: update.offer.rid, bytesRid: update.bytes});
    $("update-restart").disabled = false;
    say("installed; restart to run it", true);
  });
  step("update-restart", () => internals.invoke("plugin:process|restart"));
})();
