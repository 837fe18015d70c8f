/*
 * Turns device arrivals and departures on the bus into attach and detach callbacks, and runs pipe
 * and interface calls on the handles it gave out. The backend may report from any thread, so
 * events go through a queue to the kit's own thread, which makes the callbacks. Each interface
 * offered gets its own handle, and the handles of one device share one opened_device through
 * shared_ptr; a call in progress holds it too. lock_ guards the queue, handles and counters, and
 * is not held during callbacks, transfers or closing. init must succeed before events flow; uninit
 * waits until each opened device has closed.
 */
#include "kit_core.h"

#include <algorithm>
#include <exception>

namespace qdx::usbkit {

namespace {

// The kit serves one registration at a time; its handle is always this.
constexpr driver_handle_t kDriverHandle = 1;
constexpr std::uint32_t kPipeDirectionIn = 0x80;
constexpr std::uint32_t kHighestPipe = 0xFF;
constexpr std::uint32_t kHighestInterface = 0xFF;

}  // namespace

// An opened device, shared by the handles of its interfaces and by every entry running on it.
// The last holder to let go closes it.
class kit_core::opened_device {
 public:
  opened_device(kit_core& kit, bus_device device, bus_handle handle)
      : kit_(kit), device_(device), handle_(handle) {
    // This reference is separate from the one the event carried, which run_events gives back as
    // soon as attach returns.
    kit_.backend_.ref(device_);
  }
  // Runs on whichever thread drops the last shared_ptr. That thread must not hold the kit's lock_,
  // because device_closed takes it and would deadlock. The interfaces go before the handle they
  // were claimed on, and device_closed comes last, since uninit may go on to shut the backend down
  // once it has counted this device.
  ~opened_device() {
    for (std::uint8_t n : claimed_) kit_.backend_.release_interface(handle_, n);
    kit_.backend_.close(handle_);
    kit_.backend_.unref(device_);
    kit_.device_closed();
  }
  opened_device(const opened_device&) = delete;
  opened_device& operator=(const opened_device&) = delete;

  bus_device device() const { return device_; }
  bus_handle handle() const { return handle_; }

  // The first use of an interface claims it, and later calls only change the setting. A failed
  // claim is not recorded, so the next call tries again; a failed setting change leaves the
  // interface claimed until release or close.
  status_t select(std::uint8_t interface_number, std::uint8_t alternate_setting) {
    std::lock_guard<std::mutex> hold(lock_);
    if (claimed_.count(interface_number) == 0) {
      status_t s = kit_.backend_.claim_interface(handle_, interface_number);
      if (s != kUsbKitSuccess) return s;
      claimed_.insert(interface_number);
    }
    return kit_.backend_.set_alternate_setting(handle_, interface_number, alternate_setting);
  }
  void release(std::uint8_t interface_number) {
    std::lock_guard<std::mutex> hold(lock_);
    if (claimed_.erase(interface_number) != 0) {
      kit_.backend_.release_interface(handle_, interface_number);
    }
  }

 private:
  kit_core& kit_;
  bus_device device_;
  bus_handle handle_;
  // Guards claimed_ and is separate from the kit's lock_, so a slow claim or setting change here
  // holds up neither event queueing nor handle lookups.
  std::mutex lock_;
  std::set<std::uint8_t> claimed_;
};

kit_core::kit_core(bus_backend& backend) : backend_(backend) {}

kit_core::~kit_core() {
  uninit(kDriverHandle);
}

// A 0 in a row matches any value: vendor 0x1234 with product 0 takes every product of that vendor,
// and a row of two zeros takes every device. init fills tables_ before it starts the thread, so it
// is read here without the lock.
bool kit_core::matches(const device_descriptor& d) const {
  return std::any_of(tables_.begin(), tables_.end(), [&](const match_entry& m) {
    return (m.vendor_id == 0 || m.vendor_id == d.vendor_id) &&
           (m.product_id == 0 || m.product_id == d.product_id);
  });
}

void kit_core::arrived(bus_device device) {
  queue_event(true, device);
}

void kit_core::left(bus_device device) {
  queue_event(false, device);
}

// Takes over the caller's one device reference: the queue owns it once pushed, and a refused event
// gives it back at once, after the lock is dropped.
void kit_core::queue_event(bool arrived, bus_device device) {
  bool refused = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_ || stopping_) {
      refused = true;
    } else {
      queue_.push_back({arrived, device});
      ++queued_;
      wake_.notify_all();
    }
  }
  if (refused) backend_.unref(device);
}

void kit_core::run_events() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
    // Stopping wins over a queue that still has entries. Those keep their references, and whoever
    // joins this thread must unref them.
    if (stopping_) break;
    pending_event e = queue_.front();
    queue_.pop_front();
    hold.unlock();
    try {
      if (e.arrived) {
        attach(e.device);
      } else {
        detach(e.device);
      }
    } catch (const std::exception&) {
      // A device that could not be offered (out of memory) is passed over.
    }
    backend_.unref(e.device);
    hold.lock();
    // Counted only after the callbacks have returned, and also for devices that were filtered out
    // or failed, because init waits for this number to catch up with queued_.
    ++handled_;
    delivered_.notify_all();
  }
  delivered_.notify_all();
}

void kit_core::attach(bus_device device) {
  bus_device_description description;
  if (!backend_.describe(device, description) || !matches(description.descriptor)) return;
  bus_handle handle = nullptr;
  // A device that went away since it was listed does not open, and is not offered.
  if (backend_.open(device, handle) != kUsbKitSuccess) return;
  {
    // Counted before the opened_device exists, because its destructor takes the count down again
    // and uninit waits for zero.
    std::lock_guard<std::mutex> hold(lock_);
    ++open_devices_;
  }
  auto opened = std::make_shared<opened_device>(*this, device, handle);

  // The settings grouped by interface, in the order the interfaces first appear.
  std::vector<std::uint8_t> numbers;
  for (const alternate_setting& s : description.settings) {
    if (std::find(numbers.begin(), numbers.end(), s.interface_number) == numbers.end()) {
      numbers.push_back(s.interface_number);
    }
  }
  std::vector<alternate_setting> grouped;
  // The interface entries below keep pointers into this vector, so it must not reallocate while it
  // fills. The reserved size is exactly the number of settings pushed.
  grouped.reserve(description.settings.size());
  std::vector<interface_info> interfaces;
  interfaces.reserve(numbers.size());
  for (std::uint8_t n : numbers) {
    // Settings listed for interfaces 0, 1, 0 become 0, 0, 1 here: interface 0 starts at 0 with
    // count 2, interface 1 at 2 with count 1.
    std::size_t first = grouped.size();
    for (const alternate_setting& s : description.settings) {
      if (s.interface_number == n) grouped.push_back(s);
    }
    const alternate_setting* settings = grouped.data() + first;
    auto count = static_cast<std::uint32_t>(grouped.size() - first);
    // A configured device's interfaces stand at their alternate setting 0.
    const alternate_setting* in_force = settings;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (settings[i].alternate_setting == 0) in_force = settings + i;
    }
    interfaces.push_back({settings, count, in_force});
  }

  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    device_handle_t id = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      id = next_handle_++;
      // Entered before the callback, so the callback can already use the handle for transfers or
      // set_interface.
      handles_[id] = {opened, numbers[i]};
    }
    const interface_info* attaching[] = {&interfaces[i]};
    // Everything info points to is local to attach, so a callback that needs it later must copy
    // it.
    device_info info{};
    info.descriptor = description.descriptor;
    info.interfaces = interfaces.data();
    info.interface_count = static_cast<std::uint32_t>(interfaces.size());
    info.active_interfaces = attaching;
    info.active_interface_count = 1;
    // Non-zero keeps the interface. Zero, or no attach callback at all, refuses it and its handle
    // is withdrawn; if no interface is kept, the device closes when attach returns.
    int taken = events_.attach ? events_.attach(id, &info, events_.context) : 0;
    if (taken != 0) continue;
    std::shared_ptr<opened_device> left_alone;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = handles_.find(id);
      if (it != handles_.end()) {
        left_alone = std::move(it->second.device);
        handles_.erase(it);
      }
    }
    // The callback may have claimed the interface through set_interface before refusing it;
    // without a claim this does nothing.
    opened->release(numbers[i]);
  }
}

void kit_core::detach(bus_device device) {
  std::vector<device_handle_t> taken;
  // Let go outside the lock, before the callbacks: a device still under a transfer closes when
  // that transfer returns, any other at once.
  std::vector<std::shared_ptr<opened_device>> released;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = handles_.begin(); it != handles_.end();) {
      if (it->second.device->device() == device) {
        taken.push_back(it->first);
        // Remembered so that later calls on this handle answer kUsbKitDeviceGone instead of
        // kUsbKitInvalidHandle.
        gone_.insert(it->first);
        released.push_back(std::move(it->second.device));
        it = handles_.erase(it);
      } else {
        ++it;
      }
    }
  }
  released.clear();
  if (events_.detach == nullptr) return;
  for (device_handle_t id : taken) events_.detach(id, events_.context);
}

// The returned pointer keeps the device open for the whole call, even if detach removes the handle
// meanwhile.
std::shared_ptr<kit_core::opened_device> kit_core::opened_for(device_handle_t handle,
                                                              status_t& status) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = handles_.find(handle);
  if (it != handles_.end()) {
    status = kUsbKitSuccess;
    return it->second.device;
  }
  status = gone_.count(handle) != 0 ? kUsbKitDeviceGone : kUsbKitInvalidHandle;
  return nullptr;
}

void kit_core::device_closed() {
  // Told under the lock: once the waiting WDU_Uninit sees the count reach 0 it may let the kit
  // go, and nothing of it is touched after the unlock.
  std::lock_guard<std::mutex> hold(lock_);
  --open_devices_;
  closed_.notify_all();
}

status_t kit_core::init(driver_handle_t* out_driver, const match_entry* tables,
                        std::uint32_t table_count, const event_table* events,
                        std::uint32_t options) {
  std::lock_guard<std::mutex> registration(registration_);
  if (out_driver == nullptr || tables == nullptr || table_count == 0 || events == nullptr) {
    return kUsbKitInvalidParameter;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_) return kUsbKitFailed;
    // Set before the backend starts, since queue_event would refuse the devices reported from
    // inside start.
    running_ = true;
    stopping_ = false;
    events_ = *events;
    tables_.assign(tables, tables + table_count);
    queued_ = 0;
    handled_ = 0;
    gone_.clear();
  }
  thread_ = std::thread([this] { run_events(); });
  // One row lets the backend filter by its vendor. With two or more rows it reports all vendors,
  // and matches sorts them out.
  std::uint16_t vendor = table_count == 1 ? tables[0].vendor_id : 0;
  status_t status = backend_.start(*this, vendor, (options & kInitOptionAttachPresent) != 0);
  if (status != kUsbKitSuccess) {
    std::deque<pending_event> unhandled;
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      wake_.notify_all();
    }
    thread_.join();
    {
      std::lock_guard<std::mutex> hold(lock_);
      unhandled.swap(queue_);
      running_ = false;
    }
    for (const pending_event& e : unhandled) backend_.unref(e.device);
    return status;
  }
  // The devices present at the start were told during it: they are offered before this
  // returns.
  {
    std::unique_lock<std::mutex> hold(lock_);
    // With three devices reported so far, this waits until handled_ reaches 3; one that arrives
    // later is not waited for.
    const std::uint64_t present = queued_;
    delivered_.wait(hold, [&] { return handled_ >= present || stopping_; });
  }
  *out_driver = kDriverHandle;
  return kUsbKitSuccess;
}

// Ends the running registration whatever handle is passed, and returns true if there is none.
// Interfaces still attached get no detach callback.
bool kit_core::uninit(driver_handle_t) {
  std::lock_guard<std::mutex> registration(registration_);
  // The kit's thread cannot wait for itself: a callback that unregisters is not honoured.
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!running_) return true;
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined before the handles are cleared, so no attach can add another and no callback runs after
  // this returns.
  thread_.join();
  backend_.stop_events();
  std::vector<std::shared_ptr<opened_device>> released;
  std::deque<pending_event> unhandled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [id, offered] : handles_) released.push_back(std::move(offered.device));
    handles_.clear();
    gone_.clear();
    unhandled.swap(queue_);
  }
  released.clear();
  for (const pending_event& e : unhandled) backend_.unref(e.device);
  // Transfers still running on another thread end within their time-outs; their devices close
  // as they return.
  {
    std::unique_lock<std::mutex> hold(lock_);
    // shutdown requires every device to be closed, and a transfer on another thread may still hold
    // one.
    closed_.wait(hold, [&] { return open_devices_ == 0; });
  }
  backend_.shutdown();
  std::lock_guard<std::mutex> hold(lock_);
  running_ = false;
  return true;
}

status_t kit_core::set_interface(device_handle_t device, std::uint32_t interface_number,
                                 std::uint32_t alternate_setting) {
  // Checked before the narrowing casts, which would turn interface 0x101 into 1.
  if (interface_number > kHighestInterface || alternate_setting > kHighestInterface) {
    return kUsbKitInvalidParameter;
  }
  status_t status = kUsbKitSuccess;
  std::shared_ptr<opened_device> opened = opened_for(device, status);
  if (!opened) return status;
  return opened->select(static_cast<std::uint8_t>(interface_number),
                        static_cast<std::uint8_t>(alternate_setting));
}

status_t kit_core::reset_pipe(device_handle_t device, std::uint32_t pipe) {
  if (pipe > kHighestPipe) return kUsbKitInvalidParameter;
  status_t status = kUsbKitSuccess;
  std::shared_ptr<opened_device> opened = opened_for(device, status);
  if (!opened) return status;
  return backend_.clear_halt(opened->handle(), static_cast<std::uint8_t>(pipe));
}

// The pipe's direction bit must agree with read_flag: 0x81 needs it non-zero, 0x02 needs it zero.
// No lock is held while the transfer blocks, so detach and other calls can proceed. The count
// starts at 0 for early returns and is also stored when the transfer fails, so partial data is
// reported.
status_t kit_core::transfer_bulk(device_handle_t device, std::uint32_t pipe,
                                 std::uint32_t read_flag, void* buffer, std::uint32_t size,
                                 std::uint32_t* transferred, std::uint32_t timeout_ms) {
  if (transferred != nullptr) *transferred = 0;
  bool in = (pipe & kPipeDirectionIn) != 0;
  if (pipe > kHighestPipe || in != (read_flag != 0) || (buffer == nullptr && size != 0)) {
    return kUsbKitInvalidParameter;
  }
  status_t status = kUsbKitSuccess;
  std::shared_ptr<opened_device> opened = opened_for(device, status);
  if (!opened) return status;
  std::uint32_t done = 0;
  status = backend_.bulk_transfer(opened->handle(), static_cast<std::uint8_t>(pipe),
                                  static_cast<std::uint8_t*>(buffer), size, done, timeout_ms);
  if (transferred != nullptr) *transferred = done;
  return status;
}

}  // namespace qdx::usbkit
