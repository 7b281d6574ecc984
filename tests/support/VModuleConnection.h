#ifndef QUORVEL_VMODULE_CONNECTION_H
#define QUORVEL_VMODULE_CONNECTION_H

// One virtual module (serial 40F5849A, address 4, no heartbeats) reached
// through a connected Module, over TCP on 127.0.0.1 or over the virtual USB
// bus. A USB connection needs the bus preloaded (ReexecWithUsbBus in main).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LoopbackLink.h"
#include "Module.h"
#include "UsbBus.h"
#include "VModuleProcess.h"
#include "lxusb_identity.h"
#include "testsupport.h"
#include "usbbus_control.h"

namespace testsupport {

enum class Transport { Tcp, Usb };

inline const char* TransportName(Transport transport)
{
    return transport == Transport::Tcp ? "Tcp" : "Usb";
}

// Test names and messages show the transport, not the parameter's bytes.
inline void PrintTo(Transport transport, std::ostream* out)
{
    *out << TransportName(transport);
}

// A fixture for tests that run once over each transport:
//   class Streams : public testsupport::OverEachTransport {};
//   INSTANTIATE_TEST_SUITE_P(Transports, Streams, testsupport::EachTransport(), testsupport::TransportTestName);
class OverEachTransport : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override
    {
        if (GetParam() == Transport::Usb) {
            ASSERT_TRUE(UsbBusLoaded()) << "main() must call ReexecWithUsbBus";
        }
    }
};

inline auto EachTransport()
{
    return ::testing::Values(Transport::Tcp, Transport::Usb);
}

inline std::string TransportTestName(const ::testing::TestParamInfo<Transport>& info)
{
    return TransportName(info.param);
}

class VModuleConnection {
public:
    static constexpr uint32_t kSerial = 0x40F5849A;
    static constexpr uint8_t kAddress = 4;

    // extra: further options of the module.
    VModuleConnection(Transport transport, const std::vector<std::string>& extra) : usb_(transport == Transport::Usb)
    {
        std::vector<std::string> args = {"--serial", "40F5849A", "--address", "4", "--heartbeat", "0",
                                         "--record", record()};
        if (usb_) {
            setenv(usbbus::kDirEnv, bus_.path().c_str(), 1);
            setenv(LUMASTRIX_NODE_DIR_ENV, nodes_.path().c_str(), 1);
            args.insert(args.end(), {"--usb-bus", bus_.path(), "--tcp", "off", "--usb", "on"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        program_ = std::make_unique<VModuleProcess>(args);
        if (usb_) {
            Veltrane::Lumastrix::aWeaveConfig config;
            config.serverMode = false;
            config.fallbackToOther = false;
            module_.setConfig(config);
            connected_ = module_.connect(USB, kSerial);
        } else {
            connected_ = module_.connectFromSpec(LoopbackTcpSpec(program_->port()));
        }
    }
    ~VModuleConnection()
    {
        module_.disconnect();
        program_.reset();
        if (usb_) {
            unsetenv(usbbus::kDirEnv);
            unsetenv(LUMASTRIX_NODE_DIR_ENV);
        }
    }
    VModuleConnection(const VModuleConnection&) = delete;
    VModuleConnection& operator=(const VModuleConnection&) = delete;

    // The result of the connect (aErrNone, and the address learnt).
    aErr connected() const { return connected_; }
    Veltrane::Lumastrix::Module& module() { return module_; }
    Veltrane::Lumastrix::Link& link() { return *module_.getLink(); }
    VModuleProcess& program() { return *program_; }
    std::string record() const { return dir_.file("record"); }

private:
    bool usb_;
    TempDir dir_;
    TempDir bus_;
    TempDir nodes_;
    std::unique_ptr<VModuleProcess> program_;
    Veltrane::Lumastrix::Module module_{0, 0};
    aErr connected_ = aErrConnection;
};

}  // namespace testsupport

#endif
