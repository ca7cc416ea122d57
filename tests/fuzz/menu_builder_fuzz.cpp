// Menus from a hostile page: a sequence of "new", "insert", "remove" and
// "close" calls on one web view's menus, as the menu service makes them. The
// fuzzer tries to make a menu unfold past the caps (shared submenus,
// nesting, submenus grown under menus that hold them) or to leave the
// bookkeeping of who holds whom wrong; either aborts the run.
//
// Input: a JSON array of calls, each an array:
//   ["new", kind, options]          a node of that kind from its payload
//   ["insert", n, position, items]  items into the n-th node made (modulo)
//   ["remove", n, position]         the item at position out of the n-th node
//   ["close", rid]                  the resource id released
// Any other JSON value is the options of one new "Menu". Payloads name
// existing nodes by their resource ids, 1, 2, ... in the order they were made.
//
// Icons are left to the image code and its own target: here every icon
// argument is refused, so no input makes the builder read a file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/transport/invoke_request.h"
#include "bridge/services/menu_model.h"

namespace kivo {

Result<IconImage> decodeIconArgument(const nlohmann::json&, const ResourceTable&) {
    return makeError(kImageShapeError);
}

}  // namespace kivo

namespace {

using nlohmann::json;
using kivo::MenuNode;

// Every node within the caps, and each holder listed exactly as often as it
// holds the node. Until a node is removed or closed, every node made stays
// alive, so a holder that is gone is one a refused call left behind.
void checkMenus(const std::vector<std::shared_ptr<MenuNode>>& made, bool nodesMayHaveGone) {
    for (const auto& node : made) {
        const kivo::MenuExtent extent = kivo::measureMenu(*node);
        if (extent.items > kivo::kMaxMenuItems || extent.depth > kivo::kMaxMenuDepth) std::abort();
        for (const auto& item : node->items) {
            std::size_t places = 0, listed = 0;
            for (const auto& other : node->items) places += other == item;
            for (const auto& holder : item->holders) {
                if (holder.expired() && !nodesMayHaveGone) std::abort();
                listed += holder.lock() == node;
            }
            if (places != listed) std::abort();
        }
    }
}

void run(const json& calls, kivo::MenuBuildContext& context, std::vector<std::shared_ptr<MenuNode>>& made) {
    bool nodesMayHaveGone = false;
    for (const json& step : calls) {
        if (!step.is_array() || step.empty() || !step[0].is_string()) continue;
        const std::string& name = step[0].get_ref<const std::string&>();
        auto index = [&](std::size_t at) -> std::size_t {
            return step.size() > at && step[at].is_number_unsigned() ? step[at].get<std::size_t>() : 0;
        };
        if (name == "new" && step.size() == 3) {
            auto kind = kivo::decodeMenuKind(step[1]);
            if (!kind) continue;
            if (auto node = kivo::buildMenuNode(*kind, step[2], context)) made.push_back(*node);
        } else if (name == "insert" && step.size() == 4 && !made.empty()) {
            const auto& container = made[index(1) % made.size()];
            if (!container->holdsItems()) continue;
            const std::size_t position = std::min(index(2), container->items.size());
            (void)kivo::insertItemsFromArgument(step[3], container, position, context);
        } else if (name == "remove" && step.size() == 3 && !made.empty()) {
            const auto& container = made[index(1) % made.size()];
            if (index(2) < container->items.size()) {
                (void)kivo::removeMenuItemAt(*container, index(2));
                nodesMayHaveGone = true;
            }
        } else if (name == "close" && step.size() == 2) {
            nodesMayHaveGone = context.table.close(static_cast<std::uint32_t>(index(1))).ok() || nodesMayHaveGone;
        }
        checkMenus(made, nodesMayHaveGone);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The bridge refuses such nesting before any service sees it.
    if (kivo::jsonNestingExceeds(text, kivo::kMaxJsonNesting)) return 0;
    const json input = json::parse(text, nullptr, false);
    if (input.is_discarded()) return 0;
    kivo::ResourceTable table;
    kivo::MenuBuildContext context{table, std::nullopt, "KIVO"};
    std::vector<std::shared_ptr<MenuNode>> made;
    if (input.is_array()) {
        run(input, context, made);
    } else if (auto menu = kivo::buildMenuNode(kivo::MenuKind::Menu, input, context)) {
        made.push_back(*menu);
        checkMenus(made, false);
    }
    return 0;
}
