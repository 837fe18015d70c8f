/*
 * Holds object records and hands them out in address order. The record container owns them; the
 * next chain and the optional collection only point into it, so it has to keep its elements in
 * place as it grows. Adding a record extends the chain at either end while the order holds. The
 * first record that falls between the ends moves the store to the collection and marks it
 * unsorted, and the next ordered read sorts the collection and rebuilds the chain from it.
 */
#include "debugdb/object_store.h"

#include <algorithm>
#include <new>

namespace qdx {

namespace {

// The collection grows first: when that fails nothing has been linked yet.
void put_front(object_store& s, object_record* r) {
  if (s.collection) s.collection->push_front(r);
  r->next = s.head;
  s.head = r;
}

void put_back(object_store& s, object_record* r) {
  if (s.collection) s.collection->push_back(r);
  s.tail->next = r;
  s.tail = r;
}

// From the first record out of place on, every record goes into the collection. Once made, the
// collection keeps every record of the store, also those that arrive in order after a sort, so
// a later sort loses none of them.
void put_unsorted(object_store& s, object_record* r) {
  if (!s.collection) {
    auto collection = std::make_unique<std::deque<object_record*>>();
    // Until now every record was linked in order, so the chain is complete and can seed the
    // collection.
    for (object_record* p = s.head; p != nullptr; p = p->next) collection->push_back(p);
    collection->push_back(r);
    // Handed over only after every push has succeeded, so a failed allocation leaves the store
    // without a half-filled collection.
    s.collection = std::move(collection);
  } else {
    s.collection->push_back(r);
  }
  s.unsorted = 1;
  // While the mark is set, head and tail are just the ends of the collection and the new record is
  // on no chain; relink_object_list mends both.
  s.head = s.collection->front();
  s.tail = s.collection->back();
}

}  // namespace

bool PUT_OBJECT_RECORD(debug_context& c, std::int32_t address, std::uint16_t length,
                       std::span<const std::uint8_t> data) {
  if (length > kMaxObjectRecordLength || length > data.size()) return false;
  object_store& s = c.objects;
  try {
    object_record r;
    r.address = address;
    r.length = length;
    r.data.assign(data.begin(), data.begin() + length);
    object_record& stored = s.records.emplace_back(std::move(r));
    try {
      // With records at 0x100 and 0x200 held, a new 0x100 goes in front, 0x200 goes behind and
      // 0x180 goes to the collection. Addresses compare as signed, so 0x80000000 sorts before 0.
      if (s.head == nullptr) {
        stored.next = nullptr;
        s.head = &stored;
        s.tail = &stored;
        s.unsorted = 0;
      } else if (s.unsorted == 0 && s.head->address >= address) {
        put_front(s, &stored);
      } else if (s.unsorted == 0 && s.tail->address <= address) {
        put_back(s, &stored);
      } else {
        put_unsorted(s, &stored);
      }
    } catch (const std::bad_alloc&) {
      // The put functions allocate before they link, so nothing points at the record removed here.
      s.records.pop_back();
      return false;
    }
    s.stored_object_bytes += length;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int compare_object_addresses(const object_record& a, const object_record& b) {
  if (a.address < b.address) return -1;
  if (a.address > b.address) return 1;
  return 0;
}

bool relink_object_list(debug_context& c) {
  object_store& s = c.objects;
  if (!s.collection) return false;
  std::deque<object_record*>& list = *s.collection;
  if (list.empty()) return true;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] == nullptr || list[i + 1] == nullptr) return false;
    list[i]->next = list[i + 1];
  }
  // The record that is now last may have had a successor before the sort; keeping that link could
  // make the chain loop.
  list.back()->next = nullptr;
  s.head = list.front();
  s.tail = list.back();
  return true;
}

bool sort_object_records(debug_context& c) {
  object_store& s = c.objects;
  if (s.unsorted == 0) return true;
  if (s.collection) {
    std::stable_sort(s.collection->begin(), s.collection->end(),
                     [](const object_record* a, const object_record* b) {
                       return compare_object_addresses(*a, *b) < 0;
                     });
  }
  s.unsorted = 0;
  return relink_object_list(c);
}

void free_object_records(debug_context& c) {
  object_store& s = c.objects;
  s.stored_object_bytes = 0;
  // Without a collection the next record starts a plain chain again.
  s.collection.reset();
  s.records.clear();
  s.head = nullptr;
  s.tail = nullptr;
  s.unsorted = 0;
  s.program_record_past_end.reset();
  s.data_record_past_end.reset();
  // No cursor may keep pointing at a freed record.
  s.read_cursor = nullptr;
  c.dumps.object = nullptr;
}

void reset_stored_object_bytes(debug_context& c) {
  c.objects.stored_object_bytes = 0;
}

const object_record* first_object_record(debug_context& c) {
  if (c.objects.unsorted != 0 && !sort_object_records(c)) return nullptr;
  return c.objects.head;
}

bool ctx_put_object_record(std::int32_t address, std::uint16_t length,
                           std::span<const std::uint8_t> data) {
  return PUT_OBJECT_RECORD(active_context(), address, length, data);
}

void ctx_free_object_records() {
  free_object_records(active_context());
}

}  // namespace qdx
