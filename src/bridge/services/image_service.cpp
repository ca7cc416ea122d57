/*
 * Lets pages make images from pixels, encoded bytes or a path, and read them back by id. The three
 * making commands check their arguments in turn and pass the result to answerStored, which puts
 * the image in the caller's resource table and answers the id. The "rgba" and "size" commands take
 * that id as "rid".
 */
#include "bridge/services/image_service.h"

#include "core/arguments.h"
#include "core/image.h"
#include "core/resources.h"

namespace kivo {

namespace {

// Keeps a made image in the caller's table and answers its id.
void answerStored(Host& host, Invocation& call, Result<std::shared_ptr<Image>> image) {
    // Checked before the table is looked up, so the page gets the image's own error and nothing is
    // stored.
    if (!image) return call.resolver->reject(image.error());
    auto table = callerResources(host, call);
    if (!table) return call.resolver->reject(table.error());
    call.resolver->resolve((*table)->add(std::move(*image)));
}

}  // namespace

// Decoding and copying megabytes of pixels may take a while: the worker pool.
ImageService::ImageService(EnvLookup env) : Service("image"), env_(std::move(env)) {
    addCommand("new", RunsOn::WorkerPool, [this](Invocation& call) {
        auto rgba = argByteList(call, "rgba");
        if (!rgba) return call.resolver->reject(rgba.error());
        auto width = arg<std::uint32_t>(call, "width");
        if (!width) return call.resolver->reject(width.error());
        auto height = arg<std::uint32_t>(call, "height");
        if (!height) return call.resolver->reject(height.error());
        // The pixels are moved, not copied, into the image; rgba is not used after this.
        answerStored(host(), call, imageFromRgba(std::move(*rgba), *width, *height));
    });
    addCommand("from_bytes", RunsOn::WorkerPool, [this](Invocation& call) {
        auto bytes = argByteList(call, "bytes");
        if (!bytes) return call.resolver->reject(bytes.error());
        answerStored(host(), call, imageFromEncoded(*bytes));
    });
    addCommand("from_path", RunsOn::WorkerPool, [this](Invocation& call) {
        auto path = arg<std::string>(call, "path");
        if (!path) return call.resolver->reject(path.error());
        answerStored(host(), call, imageFromPath(*path));
    });
    addCommand("rgba", RunsOn::WorkerPool, [this](Invocation& call) {
        auto image = resourceArg<Image>(host(), call, "rid");
        if (!image) return call.resolver->reject(image.error());
        // Answered as bytes rather than as a JSON value.
        call.resolver->resolveBytes((*image)->pixels());
    });
    addCommand("size", RunsOn::WorkerPool, [this](Invocation& call) {
        auto image = resourceArg<Image>(host(), call, "rid");
        // A plain nlohmann::json object sorts its keys and would put height before width;
        // ordered_json keeps them as written.
        if (!image) return call.resolver->reject(image.error());
        // Members in the order pages list them, as for every size object.
        call.resolver->resolveJsonText(
            nlohmann::ordered_json{{"width", (*image)->width()}, {"height", (*image)->height()}}.dump());
    });
}

Status ImageService::start(const nlohmann::json&) {
    // The folders depend on the application's identifier and on the environment the constructor
    // stored in env_.
    setImageFolders(imageFolders(host().identity().identifier, env_));
    return {};
}

}  // namespace kivo
