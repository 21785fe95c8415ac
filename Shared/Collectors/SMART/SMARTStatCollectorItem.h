// One disk of the SMART collector: its identity (serial number, model, firmware revision, BSD name),
// its registry service, the ATA SMART or NVMe SMART interface through which it is read while a read
// runs, and what the reads give: the ATA overall status, the NVMe temperature and percentage used,
// and the ATA attributes it keeps.
//
// A disk has no lock of its own: its collector guards every disk with the collector's lock
// (SMARTStatCollector::diskLock), around each read and each payload build.
#pragma once

#include "Platform/IOKit/IOKitLib.h"
#include "Platform/IOKit/IOSMARTLib.h"
#include "Shared/Collectors/SMART/SMARTStatCollectorAttribute.h"
#include "Shared/Collectors/StatCollectorItem.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class SMARTStatCollectorItem : public StatCollectorItem {
public:
    // Attributes by number, as decimal text.
    using AttributeMap = std::map<std::string, std::shared_ptr<SMARTStatCollectorAttribute>>;

    SMARTStatCollectorItem();
    ~SMARTStatCollectorItem() override;

    // Stores the service and retains it (releasing one held before).
    void setObject(kvn::io_service_t service);
    kvn::io_service_t object() const { return _obj; }
    // Releases the service; a disk dropped by its collector lets go of it at once.
    void releaseObject();

    // Opens the disk's SMART interface (ATA or NVMe); the disk stays closed when that fails.
    void createPlugin();
    // Releases whatever is open.
    void destroyPlugin();
    // Enables SMART operations, then attribute autosave; true only when both succeed.
    bool enableSMARTCommands();
    void disableSMART();
    bool isSupported() const { return _smartInterface || _smartIfNVMe; }

    // Model and firmware revision from the ATA IDENTIFY data.
    void loadDeviceInfo();
    // One read; false when the ATA SMART data or thresholds could not be read or checked.
    bool update(double sampleID);
    void updateSampleID(double sampleID) { setSampleID(sampleID, 0); }

    std::shared_ptr<SMARTStatCollectorAttribute> existingAttributeWithID(std::int32_t attributeID) const;
    std::shared_ptr<SMARTStatCollectorAttribute> attributeWithID(std::int32_t attributeID);

    // The disk's temperature in degrees Celsius as text: the NVMe composite temperature, or the ATA
    // attribute 194 (else 190) unless it reads 128; only a reading from 1 to 150 counts.
    std::optional<std::string> temperature() const;
    kvn::Value xmlSamplesFromAttributes(const kvn::Value& attributes) const;
    void loadModelDefinition() {}
    void loadAttributeNames() {}
    std::string description() const;

    bool overallStatus() const { return _overallStatus; }
    void setOverallStatus(bool value) { _overallStatus = value; }
    bool nvme() const { return _nvme; }
    void setNvme(bool value) { _nvme = value; }
    bool loadedThresholds() const { return _loadedThresholds; }
    void setLoadedThresholds(bool value) { _loadedThresholds = value; }
    bool loadAllAttributes() const { return _loadAllAttributes; }
    void setLoadAllAttributes(bool value) { _loadAllAttributes = value; }
    std::int32_t nvmeLifetimePercentage() const { return _nvmeLifetimePercentage; }
    void setNvmeLifetimePercentage(std::int32_t value) { _nvmeLifetimePercentage = value; }
    const kvn::Value& definition() const { return _definition; }
    void setDefinition(kvn::Value value) { _definition = std::move(value); }
    const AttributeMap& attributes() const { return _attributes; }
    const std::optional<std::string>& serial() const { return _serial; }
    void setSerial(std::optional<std::string> value) { _serial = std::move(value); }
    const std::optional<std::string>& model() const { return _model; }
    void setModel(std::optional<std::string> value) { _model = std::move(value); }
    const std::optional<std::string>& bsd() const { return _bsd; }
    void setBsd(std::optional<std::string> value) { _bsd = std::move(value); }
    const std::optional<std::string>& firmware() const { return _firmware; }
    void setFirmware(std::optional<std::string> value) { _firmware = std::move(value); }
    // Monotonic seconds of the last overall-status read and of the last read by a pass; nullopt
    // before the first.
    std::optional<double> lastStatusUpdate() const { return _lastStatusUpdate; }
    void setLastStatusUpdate(std::optional<double> value) { _lastStatusUpdate = value; }
    std::optional<double> lastTemperatureUpdate() const { return _lastTemperatureUpdate; }
    void setLastTemperatureUpdate(std::optional<double> value) { _lastTemperatureUpdate = value; }
    std::int64_t nvmeTemperature() const { return _nvmeTemperature; }
    void setNvmeTemperature(std::int64_t value) { _nvmeTemperature = value; }
    // Set once the collector has dropped the disk: nothing reads it again.
    bool removed() const { return _removed; }
    void setRemoved(bool value) { _removed = value; }

private:
    bool updateATA(double sampleID);

    kvn::IOCFPlugInInterface* _cfPlugInInterface = nullptr;
    kvn::IOATASMARTInterface* _smartInterface = nullptr;
    kvn::IONVMeSMARTInterface* _smartIfNVMe = nullptr;
    kvn::io_service_t _obj = 0;
    bool _overallStatus = false;
    bool _nvme = false;
    bool _loadedThresholds = false;
    bool _loadAllAttributes = false;
    bool _removed = false;
    std::int32_t _nvmeLifetimePercentage = 0;
    kvn::Value _definition;
    AttributeMap _attributes;
    std::optional<std::string> _serial;
    std::optional<std::string> _model;
    std::optional<std::string> _bsd;
    std::optional<std::string> _firmware;
    std::optional<double> _lastStatusUpdate;
    std::optional<double> _lastTemperatureUpdate;
    std::int64_t _nvmeTemperature = 0;
};

// Swaps the bytes of the first (byteCount / 2) 16-bit words in place, as ATA strings need.
void SwapASCIIString3(std::uint16_t* words, std::uint16_t byteCount);
void swap2(std::uint16_t* word);
inline int isbigendian() { return 0; }
