#pragma once
// Inside the screen layer: one screen operation. The renderer writes once,
// when the outermost operation ends, so nested operations still give one
// write().
struct ScreenOperation {
    ScreenOperation();
    ~ScreenOperation();
    ScreenOperation(const ScreenOperation&) = delete;
    ScreenOperation& operator=(const ScreenOperation&) = delete;
};
