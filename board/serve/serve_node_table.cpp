/*
 * Keeps the node records in a map, with three things beside it that must agree with them: the
 * numbers in use, the deadlines sorted by time, and the count of records per spawner. A record's
 * number_held, deadline and spawner tell what it has in each, and serve_table_erase undoes all
 * three before the record goes.
 */
#include "board/serve/serve_node_table.h"

void serve_table_open(ServeNodeTable& table, int capacity) {
    table = ServeNodeTable{};
    table.capacity = capacity;
    // Records can outnumber the capacity, since an ending node has given its number back but keeps
    // its record.
    table.records.reserve(static_cast<size_t>(capacity) * 2);
}

ServeNodeRecord* serve_table_find(ServeNodeTable& table, int64_t key) {
    const auto found = table.records.find(key);
    return found == table.records.end() ? nullptr : &found->second;
}

int serve_table_take_number(ServeNodeTable& table) {
    if (!table.free_numbers.empty()) {
        // Returned numbers all lie below next_number, so taking the smallest of them first gives
        // the lowest free one.
        const int number = table.free_numbers.top();
        table.free_numbers.pop();
        ++table.in_use;
        return number;
    }
    if (table.next_number > table.capacity) return 0;
    ++table.in_use;
    return table.next_number++;
}

ServeNodeRecord& serve_table_add(ServeNodeTable& table, int64_t key, ServeNodeState state) {
    ServeNodeRecord& record = table.records[key];
    record = ServeNodeRecord{};
    record.key = key;
    record.state = state;
    // A key below zero belongs to an opening record, whose pid stays 0 until serve_table_rekey.
    if (key > 0) record.pid = static_cast<pid_t>(key);
    return record;
}

void serve_table_give_back(ServeNodeTable& table, int number) {
    table.free_numbers.push(number);
    --table.in_use;
}

void serve_table_free_number(ServeNodeTable& table, ServeNodeRecord& record) {
    // The flag makes a second call harmless, so serve_table_erase can follow an earlier release.
    if (!record.number_held) return;
    record.number_held = false;
    serve_table_give_back(table, record.number);
}

void serve_table_set_deadline(ServeNodeTable& table, ServeNodeRecord& record, ServeClock::time_point when) {
    // The set's entry is found by the old time, so it must go before the field is overwritten.
    if (record.deadline != ServeClock::time_point{}) table.deadlines.erase({record.deadline, record.key});
    record.deadline = when;
    if (when != ServeClock::time_point{}) table.deadlines.insert({when, record.key});
}

ServeNodeRecord& serve_table_rekey(ServeNodeTable& table, int64_t key, pid_t pid) {
    ServeNodeRecord moved = std::move(table.records.at(key));
    // The deadline's entry carries the old key, so it is cleared before the key changes; the moved
    // record has no deadline. Its spawner's count stays as it is.
    serve_table_set_deadline(table, moved, {});
    table.records.erase(key);
    moved.key = pid;
    moved.pid = pid;
    ServeNodeRecord& record = table.records[pid];
    record = std::move(moved);
    return record;
}

void serve_table_set_spawner(ServeNodeTable& table, ServeNodeRecord& record, pid_t spawner) {
    if (record.spawner != 0) return;
    record.spawner = spawner;
    ++table.of_spawner[spawner];
}

int serve_table_of_spawner(const ServeNodeTable& table, pid_t spawner) {
    const auto found = table.of_spawner.find(spawner);
    return found == table.of_spawner.end() ? 0 : found->second;
}

void serve_table_erase(ServeNodeTable& table, int64_t key) {
    ServeNodeRecord* record = serve_table_find(table, key);
    if (record == nullptr) return;
    serve_table_free_number(table, *record);
    serve_table_set_deadline(table, *record, {});
    if (record->spawner != 0) {
        const auto count = table.of_spawner.find(record->spawner);
        // A spawner's entry goes with its last record, so the map holds no zero counts.
        if (count != table.of_spawner.end() && --count->second == 0) table.of_spawner.erase(count);
    }
    table.records.erase(key);
}

ServeClock::time_point serve_table_soonest(const ServeNodeTable& table) {
    // The set sorts by time first, so its first entry is the soonest.
    return table.deadlines.empty() ? ServeClock::time_point::max() : table.deadlines.begin()->first;
}

size_t serve_table_calls(const ServeNodeTable& table) {
    size_t calls = 0;
    for (const auto& [key, record] : table.records) calls += record.state != ServeNodeState::waiting;
    return calls;
}
