// Tells the main window when the USB disk goes away: udev remove events for block devices
// (through a udev monitor on the event loop), a simulated disk's image file disappearing
// (file-system watcher), and a slow poll of the drive table that catches anything else.
#pragma once

#include <QObject>
#include <QString>

struct udev;
struct udev_monitor;
class QFileSystemWatcher;
class QSocketNotifier;
class QTimer;

namespace tessera {

class DeviceWatcher : public QObject {
    Q_OBJECT
public:
    explicit DeviceWatcher(QObject* parent = nullptr);
    ~DeviceWatcher() override;

    // Listens for block-device events; false when udev cannot be reached (the watcher then
    // relies on the file watcher and the poll).
    bool RegisterVolumeEvents();

    // Watches the disk of the drive letter; false when it is not there now.
    bool Start(char letter);
    void Stop();
    bool watching() const { return letter_ != 0; }

signals:
    // The watched disk left the drive table. Emitted once per Start.
    void diskRemoved();

private:
    void OnUdevEvent();
    void Check(bool event);

    char letter_ = 0;
    QString imagePath_;
    struct udev* udev_ = nullptr;
    struct udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    QFileSystemWatcher* files_ = nullptr;
    QTimer* poll_ = nullptr;
};

}  // namespace tessera
