/*
 * A label that paints no background, so what lies behind shows through.
 */
#include "widgets/transparent_static.h"

namespace tessera {

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent) {
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
}

}  // namespace tessera
