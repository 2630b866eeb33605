/*
 * Lists and runs a provider's tools from one vector of entries. Listing, lookup and calls all use
 * the same offered check, evaluated anew on every call, so a tool disabled by configuration both
 * drops out of the list and is refused by Call.
 */
#include "helvane/ToolTable.h"

#include <stdexcept>

#include "helvane/ToolProvider.h"

void TToolTable::Add(TEntry entry) { entries_.push_back(std::move(entry)); }

void TToolTable::AddTools(TJson& tools) const {
  for (const TEntry& e : entries_) {
    if (Offered(e)) tools.push_back(BuildTool(e.name, e.description, e.schema()));
  }
}

bool TToolTable::Handles(const std::string& name) const { return Find(name) != nullptr; }

const TToolTable::THandler* TToolTable::Find(const std::string& name) const {
  for (const TEntry& e : entries_) {
    // The first offered entry with the name wins, so a later duplicate is never run.
    if (e.name == name && Offered(e)) return &e.handler;
  }
  return nullptr;
}

TJson TToolTable::Call(const std::string& name, const TJson& arguments, const std::string& requestId) const {
  const THandler* handler = Find(name);
  if (handler == nullptr) throw std::runtime_error("Unknown or disabled tool: " + name);
  return (*handler)(arguments, requestId);
}
