#pragma once
// The foundation's start-up steps, in the order every program runs them at the top of main,
// before its own work: the command runner chooses its shell, the iptables model looks up
// iptables-save (not inside a container), and the address tables are built.
namespace kx_startup {

void Init();

}  // namespace kx_startup
