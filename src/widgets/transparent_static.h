// A label without a background of its own, drawn over a picture (the message dialogs' titles).
#pragma once

#include <QLabel>

namespace tessera {

class CTransparentStatic : public QLabel {
    Q_OBJECT
public:
    explicit CTransparentStatic(QWidget* parent = nullptr);
};

}  // namespace tessera
