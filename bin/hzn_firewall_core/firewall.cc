#include "bin/hzn_firewall_core/firewall.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hzn/hzn_common/cli.h"
#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_components/c_system/system.h"
#include "hzn/hzn_config/config.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_state/state.h"
#include "hzn/hzn_typedef/interaction.h"
#include "kx/go.h"
#include "kx_file/file.h"

namespace hzn_firewall_core {
namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void println(const std::string& text) { print(text + "\n"); }

void CallbackLog(int, const std::string& text) { println(text); }
void CallbackDebug(int, const std::string&) {}
void CallbackInteractionOutput(hzn_typedef::TInteraction&, const std::string& text) { print(text); }
void CallbackInteractionClose(hzn_typedef::TInteraction&) {}
void callback_response(std::string_view) {}

// The probe records from a fresh probe of the host.
void probe_host() {
  c_system::Init(CallbackLog, CallbackDebug);
  hzn_state::State.Component.System = &c_system::State;
  c_iptables::SetCallbacks(CallbackLog, CallbackDebug);
  c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{};
  c_iptables::StateUpdate();
  hzn_state::State.Component.Iptables = &c_iptables::State;
}

// The probe records from a young saved state and the short host probe. False when the state
// could not be loaded: a state that is not trusted or not understood must not stand in for the
// probe.
bool load_saved_state() {
  println("Loading saved state ...");
  hzn_state::State.Component.System = &c_system::State;
  hzn_state::State.Component.Iptables = &c_iptables::State;
  if (auto err = hzn_state::Load()) {
    println("load saved state failed: " + err.text());
    return false;
  }
  // What comes after the host probe may start beside it. With the ipset switch on, the
  // capability probe follows: its reading parts start now. Otherwise nothing of this run touches
  // the rule set before its first read, which starts now. A quick look at the settings decides;
  // should their full read say otherwise, the early work is dropped.
  hzn_config::THZNConfig settings;
  if (!settings.InitQuick(hzn_config::kConfigPath)) {
    if (settings.Get("FW_ENABLE_IPSET") != "yes") hzn_firewall::ReadLiveSetAhead();
    else if (c_iptables::State.Interrogator) c_iptables::StartAhead();
  }
  c_system::InitKIV(CallbackLog, CallbackDebug);
  c_iptables::SetCallbacks(CallbackLog, CallbackDebug);
  return true;
}

// Takes the run lock, waiting for the run that holds it; the descriptor that holds it, or the
// text that says why this run does not go on.
kx::Result<int> take_run_lock() {
  kx::Result<int> fd = kx_file::FileOpen(kRunLockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.ok()) return kx::Err("hzn_firewall:error:run lock not taken (" + fd.error().text() +
                               "), nothing was changed");
  kx_file::TFd lock(*fd);
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(kRunLockWait).count();
  kx::Result<bool> taken = kx_file::FileLock(lock.get(), kRunLockPath, kRunLockWait, [&] {
    println(fmt::format("hzn_firewall:another run holds {}, waiting up to {} s for it to end",
                        kRunLockPath, wait));
  });
  if (!taken.ok()) return kx::Err("hzn_firewall:error:run lock not taken (" +
                                  taken.error().text() + "), nothing was changed");
  if (!*taken)
    return kx::Err(fmt::format(
        "hzn_firewall:error:another run still holds {} after {} s, nothing was changed",
        kRunLockPath, wait));
  return lock.release();
}

// The settings that decide whether inbound traffic is restricted at all: a schema without them
// would switch the firewall off, or open every port, in silence.
const std::vector<std::string> kNeeded = {"FW_ENABLE", "FW_INBOUND_TCP_SERVICES",
                                          "FW_INBOUND_UDP_SERVICES"};

// A settings file or schema that cannot be read whole is left as it is, and so are the rules in
// force: defaults would stand in for the admin's values.
kx::Error read_settings() {
  hzn_firewall::Config.Required = kNeeded;
  return hzn_firewall::Config.Init(hzn_config::kConfigPath, CallbackLog, CallbackDebug);
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc - 1 != 1) {
    print("Wrong number of parameters supplied. allowed=1, got=" + std::to_string(argc - 1) +
          "\n");
    return kExitUsage;
  }
  std::vector<hzn_common::TArg> args = hzn_common::CLIParse(argc, argv);
  const std::string flag = args.empty() ? "" : args.front().Flag;
  if (flag == "help" || flag == "h") {
    println(kUsage);
    return 0;
  }

  kx::Result<int> lock = take_run_lock();
  if (!lock.ok()) {
    println(lock.error().text());
    return kExitFailed;
  }
  const kx_file::TFd run_lock(*lock);

  hzn_typedef::TInteraction interaction;
  hzn_typedef::TInteractionInit init;
  init.OutputDir = kReportsDir;
  init.HandlerOutput = CallbackInteractionOutput;
  init.HandlerDone = CallbackInteractionClose;
  init.HandlerFlush = CallbackInteractionClose;
  init.CallbackResponse = callback_response;
  interaction.Init(kx::Now(), args, "", std::move(init));

  if (!hzn_state::Fresh() || !load_saved_state()) probe_host();

  if (kx::Error err = read_settings()) {
    println(err.text());
    println(kSettingsRefusedText);
    return kExitSettings;
  }

  hzn_firewall::Init(CallbackLog, CallbackDebug);
  (void)hzn_firewall::StateUpdate();

  kx::Error err;
  if (flag == "stop") {
    println("Stopping the HZN Firewall ...");
    err = hzn_firewall::StopClean(&interaction);
  } else if (flag == "start") {
    println("Starting the HZN Firewall ...");
    err = hzn_firewall::Start(&interaction);
  } else if (flag == "restart") {
    println("Restarting the HZN Firewall ...");
    err = hzn_firewall::Restart(&interaction);
  } else {
    println("unrecognized flag entered");
    println(kUsage);
    return kExitUsage;
  }
  if (err) {
    println(err.text());
    // Switched off on purpose is not a failure.
    return err.text() == hzn_firewall::kDisabledText ? 0 : kExitFailed;
  }
  println(kSuccessText);
  return 0;
}

}  // namespace hzn_firewall_core
