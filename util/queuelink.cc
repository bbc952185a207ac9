// The pointer FIFO queue behind breadth-first walks and the provisioning
// module's work lists.
#include "util/queuelink.h"

#include <cstdlib>

queueHead* init_queueLink() {
    auto* queue = static_cast<queueHead*>(calloc(1, sizeof(queueHead)));
    auto* dummy = static_cast<queueNode*>(calloc(1, sizeof(queueNode)));
    if (queue == nullptr || dummy == nullptr) {
        free(queue);
        free(dummy);
        return nullptr;
    }
    queue->first = queue->last = dummy;
    return queue;
}

int enqueue_queueLink(queueHead* queue, void* datum) {
    if (queue == nullptr || queue->last == nullptr)
        return -1;
    auto* node = static_cast<queueNode*>(calloc(1, sizeof(queueNode)));
    if (node == nullptr)
        return -1;
    node->datum = datum;
    queue->last->next = node;
    queue->last = node;
    return 0;
}

void* dequeue_queueLink(queueHead* queue) {
    if (queue == nullptr || queue->first == nullptr || queue->first->next == nullptr)
        return nullptr;
    queueNode* node = queue->first->next;
    queue->first->next = node->next;
    if (queue->last == node)
        queue->last = queue->first;
    void* datum = node->datum;
    free(node);
    return datum;
}

int isEmpty_queueLink(queueHead* queue) {
    if (queue == nullptr || queue->first == nullptr)
        return -1;
    return queue->first->next == nullptr ? 1 : 0;
}

int append_queueLink(queueHead* queue1, queueHead* queue2) {
    if (queue1 == nullptr || queue2 == nullptr || queue1->last == nullptr ||
        queue2->first == nullptr || queue2->last == nullptr)
        return -1;
    if (queue2->first->next == nullptr)
        return 0;
    queue1->last->next = queue2->first->next;
    queue1->last = queue2->last;
    queue2->first->next = nullptr;
    queue2->last = queue2->first;
    return 1;
}

void destroy_queueLink(queueHead* queue) {
    if (queue == nullptr)
        return;
    for (queueNode* node = queue->first; node != nullptr;) {
        queueNode* next = node->next;
        free(node);
        node = next;
    }
    free(queue);
}
