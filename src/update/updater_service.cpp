#include "update/updater_service.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "common/http_header.h"
#include "common/minisign.h"
#include "common/program_path.h"
#include "core/arguments.h"
#include "core/channel.h"
#include "update/installer.h"

namespace kivo {

namespace {

using Json = nlohmann::json;

constexpr const char* kTarget = "linux";
constexpr const char* kArch = "x86_64";

// [[name, value], ...] as the page sends it.
Result<std::vector<std::pair<std::string, std::string>>> decodeHeaderPairs(const Json& value) {
    if (!value.is_array()) return wrongTypeError(value, "a sequence");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return wrongTypeError(pair, "a tuple of size 2");
        pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return pairs;
}

// Feeds the package's bytes to the signature check on a thread of its own
// while the download goes on, so that hashing a large package adds little
// to the time of the transfer. The bytes are read where they are: the
// downloading thread appends to the buffer and tells how far it is filled,
// and before an append that would move the buffer it waits until the
// checker has caught up.
class VerifyAlongside {
public:
    explicit VerifyAlongside(minisign::Verifier& verifier) : verifier_(verifier), thread_([this] { run(); }) {}
    ~VerifyAlongside() { finish(); }
    VerifyAlongside(const VerifyAlongside&) = delete;
    VerifyAlongside& operator=(const VerifyAlongside&) = delete;

    // The buffer at `base` now holds `filled` bytes.
    void filled(const std::uint8_t* base, std::size_t filled) {
        std::lock_guard lock(mutex_);
        base_ = base;
        filled_ = filled;
        changed_.notify_all();
    }
    // Returns once every byte reported so far has been checked.
    void caughtUp() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return checked_ == filled_; });
    }
    // Checks the rest and ends the thread.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return done_ || filled_ > checked_; });
            if (filled_ == checked_) return;  // done, and nothing left
            const std::uint8_t* base = base_;
            const std::size_t from = checked_, to = filled_;
            lock.unlock();
            verifier_.update({base + from, to - from});
            lock.lock();
            checked_ = to;
            changed_.notify_all();
        }
    }

    minisign::Verifier& verifier_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint8_t* base_ = nullptr;
    std::size_t filled_ = 0;
    std::size_t checked_ = 0;
    bool done_ = false;
    std::thread thread_;
};

// A header pair from the page: well-formed, and none that a browser would
// refuse a page (Host, Content-Length, Cookie, ...), since the request goes
// out with the shell's network identity and to the shell's update host.
Status checkPageHeader(const Invocation& call, std::string_view name, std::string_view value) {
    if (auto valid = validateHeader(name, value); !valid) return valid;
    if (isForbiddenRequestHeader(name, value))
        return makeError(argumentError("headers", call.command, "the header `" + std::string(name) + "` is forbidden"));
    return {};
}

std::string packageTooLargeError(std::uint64_t limit) {
    return "The update package is larger than " + std::to_string(limit) + " bytes, the most the updater accepts";
}

Result<std::uint64_t> decodeU64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return value.is_number_integer() ? wrongValueError(value, "u64") : wrongTypeError(value, "u64");
}

// The metadata object, keys in the order pages read them; the manifest goes
// in as the text the endpoint sent, so it reaches the page exactly as received.
Result<std::string> offerText(std::uint32_t rid, const PendingUpdate& update) {
    std::string date = "null";
    if (update.date) {
        auto text = update.date->toRfc3339();
        if (!text) return makeError("Failed to format date");
        date = Json(*text).dump();
    }
    return "{\"rid\":" + std::to_string(rid) + ",\"currentVersion\":" + dumpJson(update.currentVersion) +
           ",\"version\":" + dumpJson(update.version) + ",\"date\":" + date +
           ",\"body\":" + (update.body ? dumpJson(*update.body) : std::string("null")) + ",\"rawJson\":" + update.rawJson +
           "}";
}

}  // namespace

UpdaterService::UpdaterService() : UpdaterService(Options{}) {}

UpdaterService::UpdaterService(Options options)
    : Service("updater"),
      fetch_(options.fetch ? std::move(options.fetch) : Fetch(httpGet)),
      streamFetch_(options.streamFetch ? std::move(options.streamFetch) : StreamFetch(httpGetStreaming)),
      packageKind_(options.packageKindGiven ? options.packageKind : currentPackageKind()),
      executablePath_(std::move(options.executablePath)),
      maxPackageBytes_(options.maxPackageBytes) {
    addCommand("check", RunsOn::WorkerPool, [this](Invocation& call) { check(call); });
    addCommand("download", RunsOn::WorkerPool, [this](Invocation& call) { download(call); });
    addCommand("install", RunsOn::WorkerPool, [this](Invocation& call) { install(call); });
    addCommand("download_and_install", RunsOn::WorkerPool, [this](Invocation& call) { downloadAndInstall(call); });
}

Status UpdaterService::start(const Json& section) {
    auto config = parseUpdaterConfig(section);
    if (!config) return makeError(config.error());
    config_ = std::move(*config);
    return {};
}

void UpdaterService::check(Invocation& call) {
    // Preparing: nothing goes on the wire before every argument is sound.
    HttpSettings settings;
    auto headers = optionalArgWith<std::vector<std::pair<std::string, std::string>>>(call, "headers", decodeHeaderPairs);
    if (!headers) return call.resolver->reject(headers.error());
    for (auto& [name, value] : headers->value_or(std::vector<std::pair<std::string, std::string>>{})) {
        if (auto valid = checkPageHeader(call, name, value); !valid) return call.resolver->reject(valid.error());
        setHeader(settings.headers, std::move(name), std::move(value));
    }
    auto timeout = optionalArgWith<std::uint64_t>(call, "timeout", decodeU64);
    if (!timeout) return call.resolver->reject(timeout.error());
    if (*timeout) settings.timeout = std::chrono::milliseconds(**timeout);
    auto proxy = optionalArg<std::string>(call, "proxy");
    if (!proxy) return call.resolver->reject(proxy.error());
    if (*proxy) {
        auto url = Url::parse(**proxy);
        if (!url) return call.resolver->reject(url.error());
        settings.proxy = url->href();
    }
    auto target = optionalArg<std::string>(call, "target");
    if (!target) return call.resolver->reject(target.error());
    settings.acceptInvalidCerts = config_.dangerousAcceptInvalidCerts;
    settings.acceptInvalidHostnames = config_.dangerousAcceptInvalidHostnames;
    settings.insecureTransportAllowed = config_.dangerousInsecureTransportProtocol;

    if (config_.endpoints.empty()) return call.resolver->reject("Updater does not have any endpoints set.");
    HttpSettings manifestRequest = settings;
    if (!findHeader(manifestRequest.headers, "Accept")) setHeader(manifestRequest.headers, "Accept", "application/json");

    const Identity& identity = host().identity();
    const EndpointValues values{identity.version, target->value_or(kTarget), kArch, bundleTypeName(packageKind_)};
    std::optional<std::string> lastError;
    std::optional<UpdateManifest> manifest;
    std::string rawJson;
    for (const Url& endpoint : config_.endpoints) {
        auto url = expandEndpoint(endpoint, values);
        if (!url) return call.resolver->reject(url.error());
        auto response = fetch_(url->href(), manifestRequest);
        if (!response) {
            lastError = response.error();
            continue;
        }
        if (response->status < 200 || response->status > 299) continue;
        if (response->status == 204) return call.resolver->resolve(nullptr);
        Json body;
        try {
            body = Json::parse(response->body);
        } catch (const Json::exception& e) {
            lastError = e.what();  // the reader's own words for what is wrong
            continue;
        }
        auto parsed = parseUpdateManifest(body);
        if (!parsed) {
            lastError = parsed.error();
            continue;
        }
        manifest = std::move(*parsed);
        rawJson = std::move(response->body);
        // The reader skips a byte-order mark; inside the answer it would not be JSON.
        if (rawJson.starts_with("\xEF\xBB\xBF")) rawJson.erase(0, 3);
        lastError.reset();
        break;
    }
    if (lastError) return call.resolver->reject(*lastError);
    if (!manifest) return call.resolver->reject("Could not fetch a valid release JSON from the remote");

    const bool offered = shouldOffer(manifest->version, identity.version, config_.allowDowngrades);
    auto release = resolveRelease(*manifest, *target, platformCandidates(kTarget, kArch, packageKind_));
    if (!release) return call.resolver->reject(release.error());
    if (!offered) return call.resolver->resolve(nullptr);
    // The signature protects the package's bytes, but a download in the
    // clear would still tell every network on the way what is installed, and
    // let it hold the update back or hand over an older signed release; the
    // endpoints' rule holds for the package too.
    if (!allowedTransport(release->url, config_.dangerousInsecureTransportProtocol))
        return call.resolver->reject("The update's download URL must use a secure protocol like `https`.");

    auto update = std::make_shared<PendingUpdate>();
    update->currentVersion = identity.version.toString();
    update->version = manifest->version.toString();
    update->date = manifest->pubDate;
    update->body = manifest->notes;
    update->rawJson = std::move(rawJson);
    update->downloadUrl = release->url;
    update->signature = release->signature;
    update->settings = std::move(settings);
    update->pubkey = config_.pubkey;
    update->requireSignedVersion = config_.requireSignedVersion;
    if (host().appImagePath()) {
        update->installPath = *host().appImagePath();
    } else if (executablePath_) {
        update->installPath = *executablePath_;
    } else if (auto running = runningExecutablePath()) {
        update->installPath = *running;
    }
    auto table = callerResources(host(), call);
    if (!table) return call.resolver->reject(table.error());
    const std::uint32_t rid = (*table)->add(update);
    auto text = offerText(rid, *update);
    if (!text) {
        (void)(*table)->close(rid);
        return call.resolver->reject(text.error());
    }
    call.resolver->resolveJsonText(std::move(*text));
}

Result<std::pair<PendingUpdate, std::shared_ptr<DownloadedPackage>>> UpdaterService::fetchPackage(
    Invocation& call, std::uint32_t rid) {
    auto channel = channelArg(call, "onEvent");
    if (!channel) return std::move(channel).takeError();
    auto headers = optionalArgWith<std::vector<std::pair<std::string, std::string>>>(call, "headers", decodeHeaderPairs);
    if (!headers) return std::move(headers).takeError();
    auto timeout = optionalArgWith<std::uint64_t>(call, "timeout", decodeU64);
    if (!timeout) return std::move(timeout).takeError();
    auto found = lookUpResource<PendingUpdate>(host(), call, rid);
    if (!found) return std::move(found).takeError();
    PendingUpdate update = **found;  // a copy: the page may close the handle meanwhile

    HttpSettings settings = update.settings;
    if (*headers) {
        // The page's headers replace the inherited ones; a name given twice
        // goes out twice.
        settings.headers.clear();
        for (auto& [name, value] : **headers) {
            if (auto valid = checkPageHeader(call, name, value); !valid) return std::move(valid).takeError();
            settings.headers.append(std::move(name), std::move(value));
        }
    }
    if (*timeout) settings.timeout = std::chrono::milliseconds(**timeout);
    if (!findHeader(settings.headers, "Accept")) settings.headers.append("Accept", "application/octet-stream");

    // A prehashed signature is checked as the bytes arrive, so it needs no
    // second pass; a legacy one signs the bytes themselves and is checked
    // over the finished package where it lies, since feeding it as it comes
    // would copy the whole package once more. What fails is reported once
    // the download has finished.
    auto key = minisign::PublicKey::fromBase64(update.pubkey);
    auto signature = minisign::Signature::fromBase64(update.signature);
    std::optional<Result<minisign::Verifier>> verifier;
    if (key && signature) verifier.emplace(minisign::Verifier::start(*key, *signature));
    std::optional<VerifyAlongside> checker;
    if (verifier && *verifier && signature->prehashed) checker.emplace(**verifier);

    auto package = std::make_shared<DownloadedPackage>();
    std::optional<std::string> statusError;
    std::optional<std::uint64_t> contentLength;
    bool started = false;
    bool tooLarge = false;
    HttpStreamHandler handler;
    handler.onResponse = [&](long status, const std::string&, const std::optional<std::string>& length) {
        if (status < 200 || status > 299) {
            statusError = downloadStatusError(status);
            return false;
        }
        contentLength = parseContentLength(length);
        // An announced size above the cap ends the download before any byte;
        // the count below holds the host to it when it announces less or none.
        if (contentLength && *contentLength > maxPackageBytes_) {
            tooLarge = true;
            return false;
        }
        // One buffer of the announced size: growing by doubling would hold
        // up to three times the package while it is copied.
        if (contentLength) package->bytes.reserve(static_cast<std::size_t>(*contentLength));
        return true;
    };
    // Progress goes to the page per piece of the body, but a fast download
    // comes in thousands of small pieces, and each message costs the page
    // more than the bytes cost us: pieces that follow each other within
    // kProgressInterval are reported together, up to kProgressBytes at a time.
    // The interval counts from the arrival of the piece last reported, not
    // from the end of its message, so how long a send took (a busy machine)
    // cannot merge pieces that came further apart.
    using Clock = std::chrono::steady_clock;
    constexpr auto kProgressInterval = std::chrono::milliseconds(50);
    constexpr std::size_t kProgressBytes = 1 << 20;
    std::size_t unreported = 0;
    Clock::time_point lastReport;
    auto report = [&](Clock::time_point arrived) {
        channel->send({{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
        unreported = 0;
        lastReport = arrived;
    };
    handler.onChunk = [&](std::string_view chunk) {
        if (chunk.size() > maxPackageBytes_ - package->bytes.size()) {
            tooLarge = true;
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (!started) {
            started = true;
            channel->send({{"event", "Started"},
                           {"data", {{"contentLength", contentLength ? nlohmann::json(*contentLength) : nullptr}}}});
            lastReport = now - kProgressInterval;
        }
        if (unreported > 0 && now - lastReport >= kProgressInterval) report(now);
        unreported += chunk.size();
        if (unreported >= kProgressBytes || now - lastReport >= kProgressInterval) report(now);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
        std::vector<std::uint8_t>& buffer = package->bytes;
        if (checker && buffer.capacity() - buffer.size() < chunk.size()) checker->caughtUp();
        buffer.insert(buffer.end(), bytes, bytes + chunk.size());
        if (checker) checker->filled(buffer.data(), buffer.size());
        return true;
    };
    auto response = streamFetch_(update.downloadUrl, settings, handler);
    if (checker) checker->finish();
    if (tooLarge) return makeError(packageTooLargeError(maxPackageBytes_));
    if (!response) return std::move(response).takeError();
    if (statusError) return makeError(*statusError);
    if (unreported > 0) report(Clock::now());
    channel->send({{"event", "Finished"}});

    if (!key) return std::move(key).takeError();
    if (!signature) return std::move(signature).takeError();
    if (!*verifier) return makeError(verifier->error());
    auto verified = signature->prehashed ? (*verifier)->finish() : minisign::verify(*key, *signature, package->bytes);
    if (!verified) return std::move(verified).takeError();
    if (auto bound = minisign::checkSignedVersion(*signature, update.version, update.requireSignedVersion); !bound)
        return std::move(bound).takeError();
    return std::make_pair(std::move(update), std::move(package));
}

Status UpdaterService::installPackage(const PendingUpdate& update, const DownloadedPackage& package) {
    return installUpdate(package.bytes, packageKind_, InstallPlaces{update.installPath, {}});
}

void UpdaterService::download(Invocation& call) {
    auto rid = arg<std::uint32_t>(call, "rid");
    if (!rid) return call.resolver->reject(rid.error());
    auto fetched = fetchPackage(call, *rid);
    if (!fetched) return call.resolver->reject(fetched.error());
    auto table = callerResources(host(), call);
    if (!table) return call.resolver->reject(table.error());
    call.resolver->resolve((*table)->add(fetched->second));
}

void UpdaterService::install(Invocation& call) {
    auto updateRid = arg<std::uint32_t>(call, "updateRid");
    if (!updateRid) return call.resolver->reject(updateRid.error());
    auto bytesRid = arg<std::uint32_t>(call, "bytesRid");
    if (!bytesRid) return call.resolver->reject(bytesRid.error());
    // Accepted for the page's sake; restarting is the page's own call here.
    auto restart = optionalArg<bool>(call, "restartAfterInstall");
    if (!restart) return call.resolver->reject(restart.error());
    auto table = callerResourcesFor(host(), call, *updateRid);
    if (!table) return call.resolver->reject(table.error());
    auto update = (*table)->get<PendingUpdate>(*updateRid);
    if (!update) return call.resolver->reject(update.error());
    auto package = (*table)->get<DownloadedPackage>(*bytesRid);
    if (!package) return call.resolver->reject(package.error());
    if (auto installed = installPackage(**update, **package); !installed)
        return call.resolver->reject(installed.error());
    (void)(*table)->close(*bytesRid);
    call.resolver->resolve(nullptr);
}

void UpdaterService::downloadAndInstall(Invocation& call) {
    auto rid = arg<std::uint32_t>(call, "rid");
    if (!rid) return call.resolver->reject(rid.error());
    auto restart = optionalArg<bool>(call, "restartAfterInstall");
    if (!restart) return call.resolver->reject(restart.error());
    auto fetched = fetchPackage(call, *rid);
    if (!fetched) return call.resolver->reject(fetched.error());
    if (auto installed = installPackage(fetched->first, *fetched->second); !installed)
        return call.resolver->reject(installed.error());
    call.resolver->resolve(nullptr);
}

}  // namespace kivo
