#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"

// Ipmi: the baseboard management controller as Windows offers it, through the WMI class
// "Microsoft_IPMI" of the namespace "ROOT\WMI" and its method "RequestResponse". Used by the IPMI
// helpers and the LED back ends.
//
// The calls follow the steps a WMI client takes: initialise COM on the calling thread, create the
// WMI locator, connect it to the namespace, set the proxy security, get the class object,
// enumerate its instances, take the first one and read its path, then fill the method's input
// parameters and execute it on that path. Every step answers an HRESULT (negative: failure).
// One IpmiConnection stands for the locator and what was got through it; dropping it releases
// them. Calls may be made from any thread; one connection serves one thread at a time.
namespace plat {

// WMI result codes the simulated BMC answers.
inline constexpr HResult kWbemEFailed = static_cast<HResult>(0x80041001u);
inline constexpr HResult kWbemENotFound = static_cast<HResult>(0x80041002u);
inline constexpr HResult kWbemEProviderFailure = static_cast<HResult>(0x80041004u);
inline constexpr HResult kWbemEInvalidParameter = static_cast<HResult>(0x80041008u);

// The input parameters of "RequestResponse".
struct IpmiRequestParams {
  std::uint8_t command = 0;            // "Command"
  std::uint8_t network_function = 0;   // "NetworkFunction"
  std::uint8_t lun = 0;                // "Lun"
  std::uint8_t responder_address = 0;  // "ResponderAddress"
  std::int32_t request_data_size = 0;  // "RequestDataSize"
  std::vector<std::uint8_t> request_data;  // "RequestData", request_data_size elements
};

// The output parameters of "RequestResponse" as the method left them; a value that is missing
// cannot be read.
struct IpmiResponseParams {
  std::optional<std::uint8_t> completion_code;     // "CompletionCode"
  std::optional<std::int32_t> response_data_size;  // "ResponseDataSize"
  // "ResponseData": the completion code followed by the response data.
  std::optional<std::vector<std::uint8_t>> response_data;
  HResult response_data_error = kSOk;              // why "ResponseData" cannot be read
};

class IpmiConnection {
 public:
  virtual ~IpmiConnection() = default;

  // Connects the locator to a namespace ("ROOT\WMI") with the current user's credentials.
  virtual HResult connect_server(std::string_view wmi_namespace) = 0;
  // Proxy security of the services: Windows NT authentication, call level, impersonation.
  virtual HResult set_proxy_blanket() = 0;
  // The class object ("Microsoft_IPMI").
  virtual HResult get_class(std::string_view class_name) = 0;
  // An enumerator of the class's instances.
  virtual HResult enumerate_instances(std::string_view class_name) = 0;
  // Takes the next instance, waiting without limit: kSOk with one, kSFalse when there is none.
  virtual HResult next_instance() = 0;
  // A text property of the instance taken ("__RelPath").
  virtual HResult instance_text(std::string_view property, std::string& out) = 0;
  // The input parameters of a method of the class object.
  virtual HResult method_in_params(std::string_view method) = 0;
  // Stores the input parameters (the request data as a byte array).
  virtual HResult put_in_params(const IpmiRequestParams& in) = 0;
  // Executes the method on the object path with the parameters stored.
  virtual HResult exec_method(std::string_view object_path, std::string_view method,
                              IpmiResponseParams& out) = 0;
};

class Ipmi {
 public:
  virtual ~Ipmi() = default;

  // COM for the calling thread, in the multithreaded apartment.
  virtual HResult co_initialize() = 0;
  virtual void co_uninitialize() = 0;
  // The WMI locator (an in-process server).
  virtual HResult create_locator(std::unique_ptr<IpmiConnection>& out) = 0;
};

}  // namespace plat
