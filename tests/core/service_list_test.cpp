/*
 * Pins down the order, replacement and locking rules of ServiceList with a service that carries
 * just a name and a number. Order is read from the names in a snapshot, and the number tells apart
 * two services registered under one name.
 */
#include "core/service_list.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

class NamedService : public Service {
public:
    NamedService(std::string name, int tag) : Service(std::move(name)), tag(tag) {}
    int tag;
};

std::vector<std::string> names(const ServiceList& list) {
    std::vector<std::string> out;
    for (const auto& s : list.snapshot()) out.push_back(s->name());
    return out;
}

TEST(ServiceList, KeepsRegistrationOrder) {
    ServiceList list;
    for (const char* name : {"single-instance", "deep-link", "notification"})
        list.add(std::make_shared<NamedService>(name, 0));
    EXPECT_EQ(names(list), (std::vector<std::string>{"single-instance", "deep-link", "notification"}));
}

TEST(ServiceList, ReRegisteringReplacesAndMovesToTheEnd) {
    ServiceList list;
    list.add(std::make_shared<NamedService>("a", 1));
    list.add(std::make_shared<NamedService>("b", 1));
    list.add(std::make_shared<NamedService>("c", 1));
    // The second "a" takes the place of the first but not its position: a, b, c becomes b, c, a,
    // and the tag 2 below shows which instance stayed.
    list.add(std::make_shared<NamedService>("a", 2));
    EXPECT_EQ(names(list), (std::vector<std::string>{"b", "c", "a"}));
    ASSERT_NE(list.find<NamedService>("a"), nullptr);
    EXPECT_EQ(list.find<NamedService>("a")->tag, 2);
    EXPECT_EQ(list.find("missing"), nullptr);
}

TEST(ServiceList, HooksUnderTheLockMayLookUpOtherServices) {
    ServiceList list;
    list.add(std::make_shared<NamedService>("a", 1));
    list.add(std::make_shared<NamedService>("b", 2));
    std::vector<int> seen;
    list.forEachLocked([&](Service& s) {
        // The cast holds because this list was given nothing but NamedService objects.
        seen.push_back(static_cast<NamedService&>(s).tag);
        EXPECT_NE(list.find("a"), nullptr);  // must not deadlock
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kivo
