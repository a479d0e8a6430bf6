#include "ai/tools.h"

#include <algorithm>

#include "common/encoding.h"

namespace qirova::ai {

void ToolRegistry::Register(std::shared_ptr<const Tool> t) {
  std::unique_lock lk(mu_);
  tools_[t->Name()] = std::move(t);
}

void ToolRegistry::Unregister(std::string_view name) {
  std::unique_lock lk(mu_);
  if (auto it = tools_.find(name); it != tools_.end()) tools_.erase(it);
}

std::shared_ptr<const Tool> ToolRegistry::Get(std::string_view name) const {
  std::shared_lock lk(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

size_t ToolRegistry::size() const {
  std::shared_lock lk(mu_);
  return tools_.size();
}

std::vector<ToolMeta> ToolRegistry::GetAllToolMeta() const {
  std::vector<ToolMeta> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [n, t] : tools_) out.push_back({t->Name(), t->Description()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

std::vector<ToolDef> ToolRegistry::GetToolDefs(const perm::Resolved& perms, const NameSet& disabled) const {
  std::vector<ToolDef> out;
  std::shared_lock lk(mu_);
  for (const auto& [n, t] : tools_) {
    if (disabled.count(n) || !t->AllowedFor(perms)) continue;
    out.push_back({t->Name(), t->Description(), t->Parameters()});
  }
  return out;
}

Result<std::string> ToolRegistry::Execute(std::string_view name, const ToolContext& ctx, const std::string& args,
                                          const NameSet& disabled) const {
  if (disabled.count(name)) return fail("tool " + str::quoted(name) + " is currently disabled by server admin");
  auto t = Get(name);
  if (!t) return fail("unknown tool: " + str::quoted(name));
  if (!t->AllowedFor(ctx.Perms)) return fail("tool " + str::quoted(name) + " is not allowed for this user");
  try {
    return t->Execute(ctx, args);
  } catch (...) {
    return fail("internal error");
  }
}

NameSet ParseDisabledTools(std::string_view text) {
  NameSet out;
  for (auto piece : str::split(text, ',')) {
    auto t = str::trim(piece);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

}  // namespace qirova::ai
