/*
 * Sums wall time and call counts per name: a scope adds its lifetime to one process-wide table,
 * which prints to stderr when destroyed at exit.
 */
#pragma once
// TEMPORARY profiling (not to be committed)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
namespace quillo::pplx::prof {
struct Acc { double s = 0; long n = 0; };
struct Table {
  std::map<std::string, Acc> m;
  ~Table() {
    // Checked only here, so scopes are timed whether or not QPROF is set.
    if (!std::getenv("QPROF")) return;
    for (auto& [k, v] : m) std::fprintf(stderr, "PROF %-28s %10.3f ms total %8ld calls %8.1f us/call\n", k.c_str(), v.s * 1e3, v.n, v.s * 1e6 / v.n);
  }
};
inline Table& table() { static Table t; return t; }
struct Scope {
  const char* name; std::chrono::steady_clock::time_point t0;
  explicit Scope(const char* n) : name(n), t0(std::chrono::steady_clock::now()) {}
  ~Scope() { auto& a = table().m[name]; a.s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); a.n++; }
};
}
#define PROF_CAT2(a, b) a##b
#define PROF_CAT(a, b) PROF_CAT2(a, b)
#define PROF(name) ::quillo::pplx::prof::Scope PROF_CAT(prof_scope_, __LINE__)(name)
