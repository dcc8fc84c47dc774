#include "support/test_main.h"
class T : public QObject { Q_OBJECT };
GRIDWICK_TEST_MAIN(T)
#include "tst_x_colours.moc"
