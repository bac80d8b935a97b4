#pragma once
// The foundation's start-up steps, in the order every program runs them at the top of main,
// before its own work: the command runner chooses its shell, the iptables model looks up
// iptables-save (not inside a container), and the address tables are built. Every program that
// writes under /var/hzn then has the product's folders checked.
#include <string>
#include <vector>

namespace kx_startup {

void Init();

// The folders of the product tree that its programs write to or run from.
extern const char* const kProductFolders[];
// Takes the write bits of group and others off each product folder that has them, before the
// program opens anything there: whoever may write a folder can put links, FIFOs and files of
// his own where the program writes. The lines to say, one for each folder mended
// ("kx_startup.MendFolders:<dir> was writable by group or others (mode 0777), made 0755") or that
// could not be ("kx_startup.MendFolders:error:<dir> is writable by group or others and cannot be
// mended: <reason>"); none when all were sound. A missing folder is left to its maker.
std::vector<std::string> MendFolders();

}  // namespace kx_startup
