#include "brimlatch_lib/services/secrets.hpp"

#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "support/glib.hpp"

namespace brimlatch_lib::services::secrets {

namespace {

using Answer = std::optional<std::string>;  // a known value, or known absence

// The memory is looked at and changed under a short lock that no store call runs under, so a reader of a
// remembered answer never waits for the store. The store's own calls run one at a time under the other lock: a
// prompt for a locked keyring then holds only the callers that need the store.
std::mutex cache_mutex;
std::map<std::string, Answer, std::less<>> cache;  // guarded by cache_mutex
std::mutex store_mutex;

std::optional<Answer> remembered(std::string_view key) {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    return std::nullopt;
}

void remember(const std::string& key, Answer answer) {
    std::lock_guard lock(cache_mutex);
    cache.insert_or_assign(key, std::move(answer));
}

// Entries are matched by their two attributes alone, so an entry written under another schema name (by a
// command-line tool, say) is still found.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema made{};
        made.name = "com.brimlatch.desktop.Credential";
        made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &s;
}

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table borrows the key's text, which outlives every call it is passed to.
Attributes attributes_of(const std::string& key) {
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(kServiceName.data()));
    g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(key.c_str()));
    return table;
}

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// A connection of its own with an open session for each call: a shared one would outlive a store that went
// away and came back, and every later call would fail on its stale session.
support::Outcome<support::GObjectPtr<SecretService>> open() {
    GError* raw = nullptr;
    auto* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    if (service == nullptr)
        return std::unexpected("OS keyring unavailable: " + support::take_error_message(raw, "no secret service"));
    return support::GObjectPtr<SecretService>(service);
}

support::Outcome<Answer> read(SecretService* service, const std::string& key) {
    auto attributes = attributes_of(key);
    GError* raw = nullptr;
    ItemList found{secret_service_search_sync(
        service, schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw)};
    if (raw != nullptr) return std::unexpected("could not read OS keyring: " + support::take_error_message(raw, ""));
    if (found.items == nullptr) return Answer();
    for (GList* at = found.items; at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        if (secret_item_get_locked(item)) continue;
        Value value(secret_item_get_secret(item));
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return Answer(std::string(bytes, length));
    }
    // Telling the caller "no entry" here would have it set sync up anew and split the group; the entry is there.
    return std::unexpected(std::string("could not read OS keyring: the entry is locked"));
}

// An entry another program stored for the key under another schema name stays beside ours after a store; a
// later reader could get either one, so every entry holding another value goes.
support::Outcome<void> drop_other_values(SecretService* service, const std::string& key, std::string_view value) {
    auto attributes = attributes_of(key);
    GError* raw = nullptr;
    ItemList found{secret_service_search_sync(
        service, schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw)};
    if (raw != nullptr) return std::unexpected(support::take_error_message(raw, ""));
    for (GList* at = found.items; at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        if (secret_item_get_locked(item)) continue;
        if (Value held(secret_item_get_secret(item)); held) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(held.get(), &length);
            if (std::string_view(bytes, length) == value) continue;
        }
        if (!secret_item_delete_sync(item, nullptr, &raw))
            return std::unexpected(support::take_error_message(raw, "an older entry could not be deleted"));
    }
    return {};
}

// Runs `call` with a connection to the store and the entry's attributes, as the one store call of the process
// under way; its failure to connect is the call's failure.
template <class Call>
auto with_store(std::string_view key, Call call)
    -> std::invoke_result_t<Call&, SecretService*, const std::string&, GHashTable*> {
    std::lock_guard store(store_mutex);
    auto service = open();
    if (!service) return std::unexpected(service.error());
    const std::string name(key);
    auto attributes = attributes_of(name);
    return call(service->get(), name, attributes.get());
}

}  // namespace

support::Outcome<std::optional<std::string>> get(std::string_view key) {
    if (auto known = remembered(key)) return *known;
    std::lock_guard store(store_mutex);
    // Another caller may have asked while this one waited for the store.
    if (auto known = remembered(key)) return *known;
    auto service = open();
    if (!service) return std::unexpected(service.error());
    const std::string name(key);
    auto answer = read(service->get(), name);
    if (!answer) return std::unexpected(answer.error());
    remember(name, *answer);
    return *answer;
}

support::Outcome<bool> locked(std::string_view key) {
    if (remembered(key)) return false;
    return with_store(
        key, [](SecretService* service, const std::string&, GHashTable* attributes) -> support::Outcome<bool> {
            GError* raw = nullptr;
            // Without SECRET_SEARCH_UNLOCK the search answers at once, locked items among the found.
            ItemList found{secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &raw)};
            if (raw != nullptr)
                return std::unexpected("could not read OS keyring: " + support::take_error_message(raw, ""));
            bool any_locked = false;
            for (GList* at = found.items; at != nullptr; at = at->next) {
                if (!secret_item_get_locked(static_cast<SecretItem*>(at->data))) return false;
                any_locked = true;
            }
            return any_locked;
        });
}

support::Outcome<void> set(std::string_view key, std::string_view value) {
    return with_store(
        key,
        [value](SecretService* service, const std::string& name, GHashTable* attributes) -> support::Outcome<void> {
            Value secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
            const std::string label = "Brimlatch " + name;
            GError* raw = nullptr;
            const bool stored = secret_service_store_sync(service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                          label.c_str(), secret.get(), nullptr, &raw);
            if (!stored)
                return std::unexpected("could not save to OS keyring: " +
                                       support::take_error_message(raw, "the keyring stayed locked"));
            if (auto dropped = drop_other_values(service, name, value); !dropped)
                return std::unexpected("could not save to OS keyring: " + dropped.error());
            remember(name, std::string(value));
            return {};
        });
}

support::Outcome<void> remove(std::string_view key) {
    return with_store(
        key, [](SecretService* service, const std::string& name, GHashTable* attributes) -> support::Outcome<void> {
            GError* raw = nullptr;
            // False without an error means there was nothing to delete, which is what was asked.
            secret_service_clear_sync(service, schema(), attributes, nullptr, &raw);
            if (raw != nullptr)
                return std::unexpected("could not delete from OS keyring: " + support::take_error_message(raw, ""));
            remember(name, Answer());
            return {};
        });
}

}  // namespace brimlatch_lib::services::secrets
