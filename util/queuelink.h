// The pointer FIFO queue.  A dummy node is always present: its next is the
// oldest element and the last pointer falls back to it when the queue
// empties.  The queue never owns its data.
//
// Thread-safety: none; one thread at a time.
#pragma once

struct queueNode {
    void* datum;
    queueNode* next;
};

struct queueHead {
    queueNode* first;  // the dummy node
    queueNode* last;   // the newest node, or the dummy when empty
};

queueHead* init_queueLink();  // null when out of memory (nothing left allocated)
int enqueue_queueLink(queueHead* queue, void* datum);  // 0 or -1
void* dequeue_queueLink(queueHead* queue);             // oldest datum; null when empty
int isEmpty_queueLink(queueHead* queue);               // 1 empty, 0 not, -1 for a broken queue
// Moves queue2's nodes, in order, behind queue1's; 1 when moved, 0 when
// queue2 was empty, -1 for a broken queue.
int append_queueLink(queueHead* queue1, queueHead* queue2);
void destroy_queueLink(queueHead* queue);  // nodes, dummy and head; data untouched
