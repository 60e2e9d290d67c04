/*
 * Where no registry exists, systemRegistry returns one shared NoRegistry whose open and create
 * always fail with the same message, so no key object is ever made.
 */
#include "platform/registry.h"

namespace zelnor::platform {
namespace {

class NoRegistry final : public Registry {
public:
    Result<std::unique_ptr<RegistryKey>> open(Hive, const std::string&, std::uint32_t) override {
        return fail("the Windows registry does not exist on this system");
    }
    Result<std::unique_ptr<RegistryKey>> create(Hive, const std::string&, std::uint32_t) override {
        return fail("the Windows registry does not exist on this system");
    }
};

}  // namespace

Registry& systemRegistry() {
    static NoRegistry registry;
    return registry;
}

}  // namespace zelnor::platform
