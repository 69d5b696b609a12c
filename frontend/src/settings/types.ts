// What the program answers for the window's background work and for updates.

export interface DesktopSettings {
  closeToTray: boolean;
  notifyOnComplete: boolean;
}

export interface DesktopState {
  settings?: DesktopSettings;
  supported?: boolean;
  desktop?: boolean;
  trayRegistered?: boolean;
  /** A notification service shows notices: apart from the tray, which a desktop may lack. */
  notificationsAvailable?: boolean;
  exiting?: boolean;
  lastNotificationStatus?: string;
  error?: string;
}

export interface UpdateSettings {
  manifestUrl: string;
  automatic: boolean;
}

export interface UpdateStatus {
  currentVersion?: string;
  status?: string;
  latestVersion?: string;
  notes?: string;
  publishedAt?: string;
  checkedAt?: string;
  downloadedBytes?: number;
  totalBytes?: number;
  error?: string;
  settings?: UpdateSettings;
  canInstall?: boolean;
}
