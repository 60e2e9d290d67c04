// Windows: interface and route changes through the IP helper's change notifications; the
// resume from sleep comes from the window procedure (reportResume).
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/netwatch.h"
#include "platform/netwatch_sinks.h"
#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

std::string aliasOf(const NET_LUID& luid) {
    wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    if (ConvertInterfaceLuidToAlias(&luid, alias, NDIS_IF_MAX_STRING_SIZE + 1) != NO_ERROR) return {};
    return win32::narrow(alias);
}

class Win32Watch final : public NetworkWatch {
public:
    explicit Win32Watch(NetworkSink sink) : sink_(registerNetworkSink(std::move(sink))) {
        if (NotifyIpInterfaceChange(AF_UNSPEC, &Win32Watch::onInterface, this, FALSE, &interfaces_) != NO_ERROR)
            interfaces_ = nullptr;
        if (NotifyRouteChange2(AF_UNSPEC, &Win32Watch::onRoute, this, FALSE, &routes_) != NO_ERROR) routes_ = nullptr;
    }
    ~Win32Watch() override {
        // Cancelling waits for a callback under way; after it none comes.
        if (interfaces_) CancelMibChangeNotify2(interfaces_);
        if (routes_) CancelMibChangeNotify2(routes_);
        unregisterNetworkSink(sink_);
    }

private:
    static void WINAPI onInterface(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
        if (type == MibInitialNotification) return;
        auto* self = static_cast<Win32Watch*>(context);
        deliverNetworkEvent(self->sink_, {NetworkEvent::Kind::Change, row ? aliasOf(row->InterfaceLuid) : std::string()});
    }
    static void WINAPI onRoute(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
        if (type == MibInitialNotification) return;
        auto* self = static_cast<Win32Watch*>(context);
        deliverNetworkEvent(self->sink_, {NetworkEvent::Kind::Change, row ? aliasOf(row->InterfaceLuid) : std::string()});
    }

    std::shared_ptr<NetworkSink> sink_;
    HANDLE interfaces_ = nullptr;
    HANDLE routes_ = nullptr;
};

}  // namespace

bool adapterPresent(const std::string& name) {
    if (name.empty()) return false;
    NET_LUID luid{};
    return ConvertInterfaceAliasToLuid(win32::widen(name).c_str(), &luid) == NO_ERROR;
}

std::unique_ptr<NetworkWatch> watchNetwork(NetworkSink sink) {
    // Without change notifications (Wine has none) the watch still hears the resume.
    return std::make_unique<Win32Watch>(std::move(sink));
}

}  // namespace zelnor::platform
