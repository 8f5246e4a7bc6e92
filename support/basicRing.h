// A locked, doubly linked list of borrowed pointers.
#ifndef BASIC_RING_H
#define BASIC_RING_H

#include <atomic>
#include <new>

#include "basicMutex.h"
#include "basicTypes.h"

// Shared by every ring: each appended node takes the next id. Ids are never
// reused. Atomic because rings on different threads draw from it under
// different locks.
extern BASIC_EXPORT std::atomic<int> basicRingRing_ID_INTERATOR;

template <class T>
class BASIC_EXPORT basicRing {
 public:
  struct basicRingNode {
    T* item;  // borrowed: the ring never destroys what it holds
    int id;
    basicRingNode* prev;
    basicRingNode* next;
  };

  basicRing() : mutex(new (std::nothrow) basicMutex), head(nullptr), tail(nullptr), count(0) {}

  virtual ~basicRing() {
    for (;;) {
      lock();
      basicRingNode* node = head;
      if (!node) {
        count = 0;
        unlock();
        break;
      }
      head = node->next;
      if (head)
        head->prev = nullptr;
      else
        tail = nullptr;
      delete node;
      bool empty = --count <= 0;
      unlock();
      if (empty) break;
    }
    delete mutex;
  }

  basicRing(const basicRing&) = delete;
  basicRing& operator=(const basicRing&) = delete;

  // Appends `item` at the tail; false when no node could be allocated.
  bool append(T* item) {
    lock();
    basicRingNode* node = new (std::nothrow) basicRingNode;
    if (!node) {
      unlock();
      return false;
    }
    node->item = item;
    node->id = basicRingRing_ID_INTERATOR.fetch_add(1, std::memory_order_relaxed);
    node->prev = tail;
    node->next = nullptr;
    if (tail)
      tail->next = node;
    else
      head = node;
    tail = node;
    ++count;
    unlock();
    return true;
  }

  // Calls `visit(item)` for every item from head to tail, holding the ring's
  // lock so that no append runs in between.
  template <class F>
  void forEach(F visit) {
    lock();
    for (basicRingNode* node = head; node; node = node->next) visit(node->item);
    unlock();
  }

  basicMutex* mutex;
  basicRingNode* head;
  basicRingNode* tail;
  int count;

 private:
  void lock() {
    if (mutex) mutex->lock();
  }
  void unlock() {
    if (mutex) mutex->unlock();
  }
};

#endif
