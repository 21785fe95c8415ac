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

namespace kvn {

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
    bool isSupported() const { return smartInterface_ || smartIfNVMe_; }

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

    bool overallStatus() const { return overallStatus_; }
    void setOverallStatus(bool value) { overallStatus_ = value; }
    bool nvme() const { return nvme_; }
    void setNvme(bool value) { nvme_ = value; }
    bool loadedThresholds() const { return loadedThresholds_; }
    void setLoadedThresholds(bool value) { loadedThresholds_ = value; }
    bool loadAllAttributes() const { return loadAllAttributes_; }
    void setLoadAllAttributes(bool value) { loadAllAttributes_ = value; }
    std::int32_t nvmeLifetimePercentage() const { return nvmeLifetimePercentage_; }
    void setNvmeLifetimePercentage(std::int32_t value) { nvmeLifetimePercentage_ = value; }
    const kvn::Value& definition() const { return definition_; }
    void setDefinition(kvn::Value value) { definition_ = std::move(value); }
    const AttributeMap& attributes() const { return attributes_; }
    const std::optional<std::string>& serial() const { return serial_; }
    void setSerial(std::optional<std::string> value) { serial_ = std::move(value); }
    const std::optional<std::string>& model() const { return model_; }
    void setModel(std::optional<std::string> value) { model_ = std::move(value); }
    const std::optional<std::string>& bsd() const { return bsd_; }
    void setBsd(std::optional<std::string> value) { bsd_ = std::move(value); }
    const std::optional<std::string>& firmware() const { return firmware_; }
    void setFirmware(std::optional<std::string> value) { firmware_ = std::move(value); }
    // Monotonic seconds of the last overall-status read and of the last read by a pass; nullopt
    // before the first.
    std::optional<double> lastStatusUpdate() const { return lastStatusUpdate_; }
    void setLastStatusUpdate(std::optional<double> value) { lastStatusUpdate_ = value; }
    std::optional<double> lastTemperatureUpdate() const { return lastTemperatureUpdate_; }
    void setLastTemperatureUpdate(std::optional<double> value) { lastTemperatureUpdate_ = value; }
    std::int64_t nvmeTemperature() const { return nvmeTemperature_; }
    void setNvmeTemperature(std::int64_t value) { nvmeTemperature_ = value; }
    // Set once the collector has dropped the disk: nothing reads it again.
    bool removed() const { return removed_; }
    void setRemoved(bool value) { removed_ = value; }

private:
    bool updateATA(double sampleID);

    kvn::IOCFPlugInInterface* cfPlugInInterface_ = nullptr;
    kvn::IOATASMARTInterface* smartInterface_ = nullptr;
    kvn::IONVMeSMARTInterface* smartIfNVMe_ = nullptr;
    kvn::io_service_t _obj = 0;
    bool overallStatus_ = false;
    bool nvme_ = false;
    bool loadedThresholds_ = false;
    bool loadAllAttributes_ = false;
    bool removed_ = false;
    std::int32_t nvmeLifetimePercentage_ = 0;
    kvn::Value definition_;
    AttributeMap attributes_;
    std::optional<std::string> serial_;
    std::optional<std::string> model_;
    std::optional<std::string> bsd_;
    std::optional<std::string> firmware_;
    std::optional<double> lastStatusUpdate_;
    std::optional<double> lastTemperatureUpdate_;
    std::int64_t nvmeTemperature_ = 0;
};

// Swaps the bytes of the first (byteCount / 2) 16-bit words in place, as ATA strings need.
void SwapASCIIString3(std::uint16_t* words, std::uint16_t byteCount);
void swap2(std::uint16_t* word);
inline int isbigendian() { return 0; }

}  // namespace kvn
