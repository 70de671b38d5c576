// The path of a walk through nested policy objects. Groups may hold each
// other, or themselves, in a damaged or hand-written database, and a walk
// that follows members must end all the same: a step is refused when its
// objects are already on the path, or when the path is deeper than any real
// policy nests.
#pragma once

#include <cstddef>

class QxWalkPath {
  public:
    static constexpr size_t kMaxDepth = 64;
    enum Step { kEntered, kLoop, kTooDeep };

    // A step of one object, or of a pair (a relation between two objects).
    Step enter(const void* a, const void* b = nullptr) {
        for (size_t i = 0; i < depth_; ++i)
            if (path_[i].a == a && path_[i].b == b) return kLoop;
        if (depth_ >= kMaxDepth) return kTooDeep;
        path_[depth_++] = {a, b};
        return kEntered;
    }
    void leave() { --depth_; }
    size_t depth() const { return depth_; }

  private:
    // On the walker's stack, left unset beyond the depth: matching runs for
    // every packet a rule sees, and the walks are short.
    struct Entry {
        const void* a;
        const void* b;
    };
    Entry path_[kMaxDepth];
    size_t depth_ = 0;
};

// Leaves the step on scope exit when it was entered.
class QxWalkStep {
  public:
    QxWalkStep(QxWalkPath& path, const void* a, const void* b = nullptr)
        : path_(path), step_(path.enter(a, b)) {}
    ~QxWalkStep() {
        if (step_ == QxWalkPath::kEntered) path_.leave();
    }
    QxWalkStep(const QxWalkStep&) = delete;
    QxWalkStep& operator=(const QxWalkStep&) = delete;
    bool entered() const { return step_ == QxWalkPath::kEntered; }
    QxWalkPath::Step step() const { return step_; }

  private:
    QxWalkPath& path_;
    QxWalkPath::Step step_;
};
