/*
 * Stores secrets in the desktop's Secret Service through libsecret's blocking calls. connect
 * yields a store only when the service answers and has a default collection; the store then owns
 * that service reference until it is destroyed. Each operation builds the same three attributes
 * from its query, searches by them, and works on what was found. Errors from libsecret pass
 * through statusOf, which turns them into a status and frees them.
 */
#include "Platform/SecretServiceStore.hpp"

#include <libsecret/secret.h>

namespace platform {

namespace {

const SecretSchema* schema() {
  // The schema is static because libsecret gets a pointer to it on each call. With
  // SECRET_SCHEMA_NONE the schema's name takes part in matching too, so changing the name would
  // hide items stored earlier.
  static const SecretSchema s = {"app.larkspire.Keychain",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The attributes of one address; the strings stay owned by the query.
struct Attributes {
  // The table has no destroy functions, so it frees neither keys nor values; the query must
  // outlive it.
  explicit Attributes(const SecretQuery& q) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(q.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(q.account.c_str()));
    // A missing group is written as an empty string, not left out: a search lacking the attribute
    // would match items of every group.
    g_hash_table_insert(table, const_cast<char*>("accessGroup"),
                        const_cast<char*>(q.accessGroup ? q.accessGroup->c_str() : ""));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

struct ItemList {
  // Drops the list and one reference to each item on every return path; a null list is fine, being
  // GLib's empty list.
  ~ItemList() { g_list_free_full(list, g_object_unref); }
  ::SecretItem* first() const { return list ? static_cast<::SecretItem*>(list->data) : nullptr; }
  GList* list = nullptr;
};

// Maps a failed call onto our statuses and frees the error. The error's text is not kept: the
// callers' texts come from the status alone.
SecretStatus statusOf(GError* error) {
  // Stays the answer for a null error and for any domain not picked out below.
  SecretStatus status = secret_status::serviceFailed;
  if (error) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
      status = secret_status::collectionLocked;
    else if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
      status = secret_status::serviceUnavailable;
    g_error_free(error);
  }
  return status;
}

}  // namespace

std::shared_ptr<SecretServiceStore> SecretServiceStore::connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return nullptr;
  }
  // This lookup only proves that a default collection exists. It can return null without setting
  // an error, hence the separate test before freeing. The collection is released at once, and add
  // looks it up again.
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (!collection) {
    if (error) g_error_free(error);
    g_object_unref(service);
    return nullptr;
  }
  g_object_unref(collection);
  return std::shared_ptr<SecretServiceStore>(new SecretServiceStore(service));
}

// Takes over the caller's reference instead of adding one; the destructor gives it back.
SecretServiceStore::SecretServiceStore(void* service) : service_(service) {}

SecretServiceStore::~SecretServiceStore() { g_object_unref(static_cast<SecretService*>(service_)); }

SecretStatus SecretServiceStore::find(const SecretQuery& query, SecretItem& item) {
  Attributes attrs(query);
  GError* error = nullptr;
  ItemList items;
  // Without SECRET_SEARCH_ALL at most one match comes back, and without SECRET_SEARCH_UNLOCK a
  // locked item stays locked.
  items.list = secret_service_search_sync(static_cast<SecretService*>(service_), schema(), attrs.table,
                                          SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
  if (error) return statusOf(error);
  ::SecretItem* first = items.first();
  if (!first) return secret_status::itemNotFound;
  // Must come before the secret is fetched: a locked item has no loaded secret, and would
  // otherwise be reported as serviceFailed.
  if (secret_item_get_locked(first)) return secret_status::collectionLocked;
  SecretValue* value = secret_item_get_secret(first);
  if (!value) return secret_status::serviceFailed;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to value, so they are copied before it is released. The explicit length keeps
  // zero bytes inside a secret.
  item.data.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  secret_value_unref(value);
  gchar* label = secret_item_get_label(first);
  // add stores an absent label as an empty string, so an empty one is read back as no label.
  if (label && *label)
    item.label = std::string(label);
  else
    item.label.reset();
  g_free(label);
  return secret_status::success;
}

SecretStatus SecretServiceStore::update(const SecretQuery& query, std::span<const std::uint8_t> data) {
  Attributes attrs(query);
  GError* error = nullptr;
  ItemList items;
  items.list = secret_service_search_sync(static_cast<SecretService*>(service_), schema(), attrs.table,
                                          SECRET_SEARCH_NONE, nullptr, &error);
  if (error) return statusOf(error);
  ::SecretItem* first = items.first();
  if (!first) return secret_status::itemNotFound;
  if (secret_item_get_locked(first)) return secret_status::collectionLocked;
  // libsecret copies the bytes here, so data need not outlive the call. The length is passed
  // because a negative one would make it look for a terminating zero.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                        "application/octet-stream");
  // Replaces the secret on the existing item, which keeps its label and attributes.
  gboolean ok = secret_item_set_secret_sync(first, value, nullptr, &error);
  secret_value_unref(value);
  return ok ? secret_status::success : statusOf(error);
}

SecretStatus SecretServiceStore::add(const SecretQuery& query, std::span<const std::uint8_t> data,
                                     const std::optional<std::string>& label) {
  auto* service = static_cast<SecretService*>(service_);
  Attributes attrs(query);
  GError* error = nullptr;
  {
    ItemList existing;
    // SECRET_ITEM_CREATE_NONE below does not replace a matching item but would put a second one
    // beside it, so this search is what produces duplicateItem.
    existing.list = secret_service_search_sync(service, schema(), attrs.table, SECRET_SEARCH_NONE, nullptr, &error);
    if (error) return statusOf(error);
    if (existing.first()) return secret_status::duplicateItem;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  // A null collection with no error means that no default collection is set, which counts as the
  // service being unavailable.
  if (!collection) return error ? statusOf(error) : secret_status::serviceUnavailable;
  if (secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return secret_status::collectionLocked;
  }
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                        "application/octet-stream");
  ::SecretItem* item = secret_item_create_sync(collection, schema(), attrs.table, label ? label->c_str() : "", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
  // Both references are dropped before the result is tested, so success and failure release them
  // alike.
  secret_value_unref(value);
  g_object_unref(collection);
  if (!item) return statusOf(error);
  g_object_unref(item);
  return secret_status::success;
}

SecretStatus SecretServiceStore::remove(const SecretQuery& query) {
  Attributes attrs(query);
  GError* error = nullptr;
  ItemList items;
  // SECRET_SEARCH_ALL returns each match, so several items under the same attributes all go; the
  // default would delete just one.
  items.list = secret_service_search_sync(static_cast<SecretService*>(service_), schema(), attrs.table,
                                          SECRET_SEARCH_ALL, nullptr, &error);
  if (error) return statusOf(error);
  if (!items.list) return secret_status::itemNotFound;
  for (GList* l = items.list; l; l = l->next) {
    // The first failure ends the loop: items deleted before it stay deleted, later ones remain,
    // and the list is still freed by its destructor.
    if (!secret_item_delete_sync(static_cast<::SecretItem*>(l->data), nullptr, &error)) return statusOf(error);
  }
  return secret_status::success;
}

}  // namespace platform
