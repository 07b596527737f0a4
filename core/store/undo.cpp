// Undo and redo: reverting a transaction from its change rows, and which
// task a transaction touched.

#include "core/store/store.hpp"

namespace kiv_core::store {

Result<std::optional<std::pair<std::string, std::string>>> Store::undo_target() {
  auto st = KIV_TRY(conn_.cached(
      "SELECT id, label FROM txns WHERE device = ?1 AND kind IN ('do', 'redo') AND undone = 0 "
      "ORDER BY seq DESC LIMIT 1"));
  st.bind(1, device_);
  bool row = KIV_TRY(st.step());
  if (!row) return std::optional<std::pair<std::string, std::string>>();
  return std::optional<std::pair<std::string, std::string>>(std::pair(st.text(0), st.text(1)));
}

Result<std::optional<std::string>> Store::undo() {
  auto target = KIV_TRY(undo_target());
  if (!target) return std::optional<std::string>();
  KIV_TRY(revert(target->first, "Undo " + target->second, "undo"));
  return std::optional<std::string>(target->second);
}

Result<std::optional<std::string>> Store::redo() {
  struct Row {
    std::string id, kind, label;
    int64_t undone;
  };
  std::vector<Row> rows;
  {
    auto st = KIV_TRY(conn_.cached(
        "SELECT id, kind, label, undone FROM txns WHERE device = ?1 ORDER BY seq DESC"));
    st.bind(1, device_);
    while (KIV_TRY(st.step())) rows.push_back({st.text(0), st.text(1), st.text(2), st.int64(3)});
  }
  for (const Row& r : rows) {
    if (r.kind == "do") return std::optional<std::string>();
    if (r.kind == "undo" && r.undone != 1) {
      std::string label = r.label.rfind("Undo ", 0) == 0 ? r.label.substr(5) : r.label;
      KIV_TRY(revert(r.id, label, "redo"));
      return std::optional<std::string>(label);
    }
  }
  return std::optional<std::string>();
}

Status Store::revert(const std::string& id, const std::string& label, const std::string& kind) {
  struct Change {
    std::string entity, entity_id, field, old;
  };
  std::vector<Change> changes;
  {
    auto st = KIV_TRY(conn_.cached(
        "SELECT entity, entity_id, field, old FROM changes WHERE txn = ?1 ORDER BY seq DESC"));
    st.bind(1, id);
    while (KIV_TRY(st.step())) changes.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  }
  Txn tx = KIV_TRY(begin_kind(label, kind, id));
  for (const Change& c : changes) {
    Entity e = KIV_TRY(Entity::from_name(c.entity));
    Json value = KIV_TRY(parse_json(c.old));
    KIV_TRY(tx.set(e, c.entity_id, c.field, value));
  }
  {
    auto st = KIV_TRY(conn_.cached("UPDATE txns SET undone = 1 WHERE id = ?1"));
    st.bind(1, id);
    KIV_TRY(st.run());
  }
  KIV_TRY(tx.commit());
  return {};
}

Result<std::optional<std::pair<std::string, bool>>> Store::txn_task(const std::string& id) {
  using Out = std::optional<std::pair<std::string, bool>>;
  std::string entity, entity_id;
  {
    auto st = KIV_TRY(
        conn_.cached("SELECT entity, entity_id FROM changes WHERE txn = ?1 ORDER BY seq LIMIT 1"));
    st.bind(1, id);
    if (!KIV_TRY(st.step())) return Out();
    entity = st.text(0);
    entity_id = st.text(1);
  }
  if (entity == "task") return Out(std::pair(entity_id, false));
  bool inside;
  std::string_view table;
  if (entity == "step") {
    inside = true, table = "steps";
  } else if (entity == "task_context") {
    inside = true, table = "task_contexts";
  } else if (entity == "attachment") {
    inside = true, table = "attachments";
  } else if (entity == "completion") {
    inside = false, table = "completions";
  } else {
    return Out();
  }
  std::string parent;
  {
    auto st = KIV_TRY(conn_.cached(
        "SELECT new FROM changes WHERE txn = ?1 AND entity_id = ?2 AND field = 'task_id' LIMIT 1"));
    st.bind(1, id).bind(2, entity_id);
    if (KIV_TRY(st.step())) {
      auto v = parse_json(st.text(0));
      if (v && v->is_string()) parent = v->get<std::string>();
    }
  }
  if (parent.empty()) {
    auto st = KIV_TRY(conn_.cached("SELECT task_id FROM " + std::string(table) + " WHERE id = ?1"));
    st.bind(1, entity_id);
    if (KIV_TRY(st.step())) parent = st.text(0);
  }
  if (parent.empty()) return Out();
  return Out(std::pair(parent, inside));
}

}  // namespace kiv_core::store
