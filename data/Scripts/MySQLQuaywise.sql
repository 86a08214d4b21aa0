-- QuaywiseServer database for MySQL. Generated from the schema catalogue of the
-- server (src/datastore/SchemaCatalogue.cpp): change that, not this file.
-- %DBName% is replaced by the database name before the script runs.

CREATE DATABASE IF NOT EXISTS `%DBName%` DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
USE `%DBName%`;

CREATE TABLE IF NOT EXISTS `Applications` (
  `IDApplication` int NOT NULL AUTO_INCREMENT,
  `Description` varchar(255) DEFAULT NULL,
  `ExeName` varchar(255) DEFAULT NULL,
  `Parameters` varchar(255) DEFAULT NULL,
  `WorkDir` varchar(255) DEFAULT NULL,
  `FullScreen` bit(1) DEFAULT b'0',
  `NoTaskBarOnTop` bit(1) DEFAULT b'0',
  `MountImg` bit(1) DEFAULT b'0',
  `ImgFile` varchar(255) DEFAULT NULL,
  `ExtraMount` varchar(255) DEFAULT NULL,
  `ExtraUnMount` varchar(255) DEFAULT NULL,
  `WindowsClient` bit(1) DEFAULT b'0',
  `IDMenu` int DEFAULT NULL,
  PRIMARY KEY (`IDApplication`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `ApplicationsGroup` (
  `IDApplicationGroup` int NOT NULL AUTO_INCREMENT,
  `IDGroup` int DEFAULT NULL,
  `IDApplication` int DEFAULT NULL,
  `AutoRun` bit(1) DEFAULT b'0',
  `ShowInMenu` bit(1) DEFAULT b'0',
  `ExecLogout` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDApplicationGroup`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `ApplicationsRun` (
  `IDApplicationRun` int NOT NULL AUTO_INCREMENT,
  `IDApplication` int DEFAULT NULL,
  `IDUser` int DEFAULT NULL,
  `IDSession` int DEFAULT NULL,
  `IDWorkstation` int DEFAULT NULL,
  `Data` datetime DEFAULT NULL,
  `Execution` int DEFAULT NULL,
  `NAExeName` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDApplicationRun`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Bookmarks` (
  `IDBookmark` int NOT NULL AUTO_INCREMENT,
  `IDGroup` int DEFAULT NULL,
  `SiteDescription` varchar(255) DEFAULT NULL,
  `URL` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDBookmark`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Calls` (
  `IDCall` int NOT NULL AUTO_INCREMENT,
  `IDUser` int DEFAULT NULL,
  `IDSession` int DEFAULT NULL,
  `SMS` bit(1) DEFAULT b'0',
  `TelephoneNumber` varchar(255) DEFAULT NULL,
  `ZoneCode` varchar(255) DEFAULT NULL,
  `ZoneName` varchar(255) DEFAULT NULL,
  `IDVoIPCarrier` int DEFAULT NULL,
  `CustomerCost` double DEFAULT NULL,
  `RoutingCost` double DEFAULT NULL,
  `StartDate` datetime DEFAULT NULL,
  `EndDate` datetime DEFAULT NULL,
  PRIMARY KEY (`IDCall`),
  KEY `IX_Calls_IDUser` (`IDUser`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `CheckoutOperations` (
  `IDCheckoutOperation` int NOT NULL AUTO_INCREMENT,
  `IDCheckoutOperationType` int DEFAULT NULL,
  `IDUser` int DEFAULT NULL,
  `PaymentMode` int DEFAULT NULL,
  `Description` varchar(255) DEFAULT NULL,
  `Data` datetime DEFAULT NULL,
  `CheckoutIN` decimal(19,4) DEFAULT NULL,
  `CheckoutOUT` decimal(19,4) DEFAULT NULL,
  `IDOperator` int DEFAULT NULL,
  PRIMARY KEY (`IDCheckoutOperation`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `CheckoutOperationTypes` (
  `IDCheckoutOperationType` int NOT NULL,
  `Description` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDCheckoutOperationType`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `DailyRatePlans` (
  `IDDailyRatePlan` int NOT NULL AUTO_INCREMENT,
  `IDWeeklyRatePlan` int DEFAULT NULL,
  `DayOfWeek` int DEFAULT NULL,
  `Constant` bit(1) DEFAULT b'0',
  `IDConstantRate` int DEFAULT NULL,
  `IDOutofStepRate` int DEFAULT NULL,
  PRIMARY KEY (`IDDailyRatePlan`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `DayHourRanges` (
  `IDDayHourRange` int NOT NULL AUTO_INCREMENT,
  `IDDailyRatePlan` int DEFAULT NULL,
  `FromHour` datetime DEFAULT NULL,
  `ToHour` datetime DEFAULT NULL,
  `IDRate` int DEFAULT NULL,
  PRIMARY KEY (`IDDayHourRange`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `DocumentTypes` (
  `IDDocumentType` int NOT NULL AUTO_INCREMENT,
  `Description` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDDocumentType`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `EnabledPorts` (
  `IDEnabledPort` int NOT NULL AUTO_INCREMENT,
  `IDGroup` int DEFAULT NULL,
  `PortNumber` int DEFAULT NULL,
  `Description` varchar(255) DEFAULT NULL,
  `TCP` bit(1) DEFAULT b'0',
  `UDP` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDEnabledPort`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `FilterKeywords` (
  `IDFilterKeyword` int NOT NULL AUTO_INCREMENT,
  `IDGroup` int DEFAULT NULL,
  `Keyword` varchar(255) DEFAULT NULL,
  `Scope` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDFilterKeyword`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `FlatRates` (
  `IDFlatRate` int NOT NULL AUTO_INCREMENT,
  `IDWeeklyRatePlan` int DEFAULT NULL,
  `Description` varchar(255) DEFAULT NULL,
  `Days` int DEFAULT NULL,
  `Cost` double DEFAULT NULL,
  `AllowSale` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDFlatRate`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Groups` (
  `IDGroup` int NOT NULL AUTO_INCREMENT,
  `Name` varchar(255) DEFAULT NULL,
  `HomePage` varchar(255) DEFAULT NULL,
  `ShowIEAddressBar` bit(1) DEFAULT b'0',
  `ShowIEMenu` bit(1) DEFAULT b'0',
  `ShowCommandBar` bit(1) DEFAULT b'0',
  `ShowPrintButton` bit(1) DEFAULT b'0',
  `EnableRightbutton` bit(1) DEFAULT b'0',
  `DisableExternalLink` bit(1) DEFAULT b'0',
  `EnableDesktop` bit(1) DEFAULT b'0',
  `CloseNonAuthorizedApplication` bit(1) DEFAULT b'0',
  `EnabledDrive` int DEFAULT NULL,
  `EnabledFloppy` bit(1) DEFAULT b'0',
  `EnableCD` bit(1) DEFAULT b'0',
  `EnableHD` bit(1) DEFAULT b'0',
  `EnableRemovableDisk` bit(1) DEFAULT b'0',
  `EnableDriveByType` bit(1) DEFAULT b'0',
  `CreateUserDrive` bit(1) DEFAULT b'0',
  `ClearUserDrive` bit(1) DEFAULT b'0',
  `MessagesMenu` bit(1) DEFAULT b'0',
  `OrdersMenu` bit(1) DEFAULT b'0',
  `FileManagerMenu` bit(1) DEFAULT b'0',
  `PayPalMenu` bit(1) DEFAULT b'0',
  `PrepaidRechargesMenu` bit(1) DEFAULT b'0',
  `SendSMSMenu` bit(1) DEFAULT b'0',
  `PreferencesMenu` bit(1) DEFAULT b'0',
  `UsePortFilter` bit(1) DEFAULT b'0',
  `UrlFilterType` int DEFAULT NULL,
  `UrlFilter` longtext,
  `IPFilterType` int DEFAULT NULL,
  `IPFilter` longtext,
  `UseKeywordsFilter` bit(1) DEFAULT b'0',
  `FilterMinKeywords` int DEFAULT NULL,
  `LimitUploadBand` bit(1) DEFAULT b'0',
  `UploadBand` int DEFAULT NULL,
  `LimitDownloadBand` bit(1) DEFAULT b'0',
  `DownloadBand` int DEFAULT NULL,
  `UseLoginPasswordAuth` bit(1) DEFAULT b'0',
  `UseSmartCardAuth` bit(1) DEFAULT b'0',
  `UseMACCADDRESAuth` bit(1) DEFAULT b'0',
  `LoginPasswordFromMACCADDRESS` bit(1) DEFAULT b'0',
  `AutoReconection` bit(1) DEFAULT b'0',
  `AutoReconectionLimit` int DEFAULT NULL,
  `ShowAlertLoginWorkstations` bit(1) DEFAULT b'0',
  `IDAlertLoginWorkstations` int DEFAULT NULL,
  `ShowAlertBackgroundWorkstations` bit(1) DEFAULT b'0',
  `IDAlertBackgroundWorkstations` int DEFAULT NULL,
  `ShowAlertLoginWIFIWorkstations` bit(1) DEFAULT b'0',
  `IDAlertLoginWIFI` int DEFAULT NULL,
  PRIMARY KEY (`IDGroup`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Locations` (
  `IDLocation` int NOT NULL AUTO_INCREMENT,
  `Description` varchar(255) DEFAULT NULL,
  `Enabled` bit(1) DEFAULT b'0',
  `DeviceType` int DEFAULT NULL,
  `NASIdentifier` varchar(255) DEFAULT NULL,
  `LocalLan` bit(1) DEFAULT b'0',
  `StaticIP` bit(1) DEFAULT b'0',
  `Hostname` varchar(255) DEFAULT NULL,
  `Username` varchar(255) DEFAULT NULL,
  `Password` varchar(255) DEFAULT NULL,
  `HostsAllowed` longtext,
  `EthInterface` varchar(255) DEFAULT NULL,
  `Address` varchar(255) DEFAULT NULL,
  `City` varchar(255) DEFAULT NULL,
  `SeparateLanWiFi` bit(1) DEFAULT b'1',
  `DefaultHotspotInterface` bit(1) DEFAULT b'0',
  `IP3` int DEFAULT 50,
  PRIMARY KEY (`IDLocation`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `MacAddressWhiteList` (
  `IDMacAddressWhiteList` int NOT NULL AUTO_INCREMENT,
  `MacAddress` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDMacAddressWhiteList`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Managers` (
  `IDManager` int NOT NULL AUTO_INCREMENT,
  `HostName` varchar(255) DEFAULT NULL,
  `MacAddress` varchar(255) DEFAULT NULL,
  `LastIamAliveSent` datetime DEFAULT NULL,
  PRIMARY KEY (`IDManager`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `OperationsOperatorsGroups` (
  `IDOperation` int NOT NULL AUTO_INCREMENT,
  `IDOperatorsGroup` int DEFAULT NULL,
  `OperationCode` int DEFAULT NULL,
  PRIMARY KEY (`IDOperation`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Operators` (
  `IDOperator` int NOT NULL AUTO_INCREMENT,
  `Login` varchar(255) DEFAULT NULL,
  `Password` varchar(255) DEFAULT NULL,
  `Name` varchar(255) DEFAULT NULL,
  `LastName` varchar(255) DEFAULT NULL,
  `EMail` varchar(255) DEFAULT NULL,
  `IDOperatorsGroup` int DEFAULT NULL,
  `LastChangePassword` datetime DEFAULT NULL,
  PRIMARY KEY (`IDOperator`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `OperatorsGroups` (
  `IDOperatorsGroup` int NOT NULL AUTO_INCREMENT,
  `Description` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDOperatorsGroup`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `OperatorsSessions` (
  `IDOperatorSession` int NOT NULL AUTO_INCREMENT,
  `IDOperator` int DEFAULT NULL,
  `StartDate` datetime DEFAULT NULL,
  `EndDate` datetime DEFAULT NULL,
  PRIMARY KEY (`IDOperatorSession`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `OrderedProducts` (
  `IDOrderedProduct` int NOT NULL AUTO_INCREMENT,
  `IDOrder` int DEFAULT NULL,
  `IdProduct` int DEFAULT NULL,
  `Quantity` int DEFAULT NULL,
  PRIMARY KEY (`IDOrderedProduct`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Orders` (
  `IDOrder` int NOT NULL AUTO_INCREMENT,
  `IDUser` int DEFAULT NULL,
  `Data` datetime DEFAULT NULL,
  `Host` varchar(255) DEFAULT NULL,
  `Note` longtext,
  `Total` double DEFAULT NULL,
  `Processed` bit(1) DEFAULT b'0',
  `Settled` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDOrder`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `ParametersAlignmentProcedures` (
  `IDParametersAlignmentProcedure` int NOT NULL AUTO_INCREMENT,
  `NavigationMode` int DEFAULT NULL,
  `Relation` int DEFAULT NULL,
  `Balance` double DEFAULT NULL,
  `AvailableMB` int DEFAULT NULL,
  `AvailableTime` datetime DEFAULT NULL,
  `ExpiryDate` datetime DEFAULT NULL,
  `Language` int DEFAULT NULL,
  `IDWorkstationRatePlan` int DEFAULT NULL,
  `IDVoIPRatePlan` int DEFAULT NULL,
  `IDWIFIRatePlan` int DEFAULT NULL,
  `IDGroup` int DEFAULT NULL,
  `Enabled` int DEFAULT NULL,
  `WIFIAccess` int DEFAULT NULL,
  `NavigationModeNew` int DEFAULT NULL,
  `BalanceNew` double DEFAULT NULL,
  `AvailableMBNew` int DEFAULT NULL,
  `AvailableTimeNew` datetime DEFAULT NULL,
  `ExpiryDateNew` datetime DEFAULT NULL,
  `LanguageNew` int DEFAULT NULL,
  `IDWorkstationRatePlanNew` int DEFAULT NULL,
  `IDVoIPRatePlanNew` int DEFAULT NULL,
  `IDWIFIRatePlanNew` int DEFAULT NULL,
  `IDGroupNew` int DEFAULT NULL,
  `EnabledNew` int DEFAULT NULL,
  `WIFIAccessNew` int DEFAULT NULL,
  `DisableWiFIAccessNew` int DEFAULT NULL,
  PRIMARY KEY (`IDParametersAlignmentProcedure`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `PaymentNotifications` (
  `IDPaymentNotification` int NOT NULL AUTO_INCREMENT,
  `TxnId` varchar(255) DEFAULT NULL,
  `Login` varchar(255) DEFAULT NULL,
  `Amount` decimal(19,4) DEFAULT NULL,
  `Received` datetime DEFAULT NULL,
  PRIMARY KEY (`IDPaymentNotification`),
  KEY `IX_PaymentNotifications_TxnId` (`TxnId`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `PrepaidRecharges` (
  `IDPrepaidRecharge` int NOT NULL AUTO_INCREMENT,
  `Code` varchar(255) DEFAULT NULL,
  `Amount` double DEFAULT NULL,
  `ExpiryDate` datetime DEFAULT NULL,
  `UseDate` datetime DEFAULT NULL,
  `Sold` bit(1) DEFAULT b'0',
  `IDUser` int DEFAULT NULL,
  PRIMARY KEY (`IDPrepaidRecharge`),
  KEY `IX_PrepaidRecharges_Code` (`Code`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `PrintersRates` (
  `IDPrinterRate` int NOT NULL AUTO_INCREMENT,
  `IDRate` int DEFAULT NULL,
  `PrinterName` varchar(255) DEFAULT NULL,
  `PagePrintPrice` double DEFAULT NULL,
  `BWPagePrintPrice` double DEFAULT NULL,
  PRIMARY KEY (`IDPrinterRate`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Prints` (
  `IDPrint` int NOT NULL AUTO_INCREMENT,
  `IDUser` int DEFAULT NULL,
  `IDSession` int DEFAULT NULL,
  `Pages` int DEFAULT NULL,
  `Printer` varchar(255) DEFAULT NULL,
  `Host` varchar(255) DEFAULT NULL,
  `Document` varchar(255) DEFAULT NULL,
  `JobID` varchar(255) DEFAULT NULL,
  `Data` datetime DEFAULT NULL,
  `ChargedCost` double DEFAULT NULL,
  `ColorPrinting` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDPrint`),
  KEY `IX_Prints_IDUser` (`IDUser`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `ProductCategories` (
  `IDProductCategory` int NOT NULL AUTO_INCREMENT,
  `Description` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDProductCategory`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Products` (
  `IdProduct` int NOT NULL AUTO_INCREMENT,
  `Description` varchar(255) DEFAULT NULL,
  `Price` double DEFAULT NULL,
  `IDProductCategory` int DEFAULT NULL,
  PRIMARY KEY (`IdProduct`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `RangeSteps` (
  `IDRangeStep` int NOT NULL AUTO_INCREMENT,
  `IDRate` int DEFAULT NULL,
  `UpToMinutes` int DEFAULT NULL,
  `Cost` double DEFAULT NULL,
  PRIMARY KEY (`IDRangeStep`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Rates` (
  `IDRate` int NOT NULL AUTO_INCREMENT,
  `Name` varchar(255) DEFAULT NULL,
  `ConnectionCharge` double DEFAULT NULL,
  `HourlyCost` double DEFAULT NULL,
  `TypeBySteps` bit(1) DEFAULT b'0',
  `HourlyCostBeyondBands` double DEFAULT NULL,
  `PrintPageCost` double DEFAULT NULL,
  `RateUniquePrinting` bit(1) DEFAULT b'0',
  `BWCostPrintPage` double DEFAULT NULL,
  `SMSCost` double DEFAULT NULL,
  PRIMARY KEY (`IDRate`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `ReceiptEntries` (
  `IDReceiptEntry` int NOT NULL AUTO_INCREMENT,
  `IDReceipt` int DEFAULT NULL,
  `Description` varchar(255) DEFAULT NULL,
  `Quantity` double DEFAULT NULL,
  `Amount` decimal(19,4) DEFAULT NULL,
  PRIMARY KEY (`IDReceiptEntry`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Receipts` (
  `IDReceipt` int NOT NULL AUTO_INCREMENT,
  `Data` datetime DEFAULT NULL,
  `TaxRate1` double DEFAULT NULL,
  `TaxRate2` double DEFAULT NULL,
  `ReceiptNumber` int DEFAULT NULL,
  PRIMARY KEY (`IDReceipt`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `ScheduledTasks` (
  `IDScheduledTask` int NOT NULL AUTO_INCREMENT,
  `Description` varchar(255) DEFAULT NULL,
  `TaskType` int DEFAULT NULL,
  `Enabled` bit(1) DEFAULT b'0',
  `ScheduleType` int DEFAULT NULL,
  `StartTime` datetime DEFAULT NULL,
  `ScheduleEachDayOfWeek` varchar(255) DEFAULT NULL,
  `ScheduleEachDayOfMonth` varchar(255) DEFAULT NULL,
  `ScheduleEachDay` int DEFAULT NULL,
  `RepeatTask` bit(1) DEFAULT b'0',
  `RepeatEachUseMinOrHour` bit(1) DEFAULT b'0',
  `RepeatEachMinOrHour` int DEFAULT NULL,
  `RepeatUntil` datetime DEFAULT NULL,
  `OneTimeExecutionDate` datetime DEFAULT NULL,
  `DataExtraFields` longtext,
  `LastExecution` datetime DEFAULT NULL,
  `NextPlannedExecution` datetime DEFAULT NULL,
  `LastResult` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDScheduledTask`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Servers` (
  `IDServer` int NOT NULL AUTO_INCREMENT,
  `Name` varchar(255) DEFAULT NULL,
  `Address` varchar(255) DEFAULT NULL,
  `Code` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDServer`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Sessions` (
  `IDSession` int NOT NULL AUTO_INCREMENT,
  `IDUser` int DEFAULT NULL,
  `StartDate` datetime DEFAULT NULL,
  `EndDate` datetime DEFAULT NULL,
  `MacAddress` varchar(255) DEFAULT NULL,
  `Host` varchar(255) DEFAULT NULL,
  `ComputerName` varchar(255) DEFAULT NULL,
  `SessionType` int DEFAULT NULL,
  `OpenedSession` bit(1) DEFAULT b'0',
  `Cost` double DEFAULT NULL,
  `Log` longtext,
  PRIMARY KEY (`IDSession`),
  KEY `IX_Sessions_IDUser` (`IDUser`),
  KEY `IX_Sessions_MacAddress` (`MacAddress`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `TimeRates` (
  `IDTimeRate` int NOT NULL AUTO_INCREMENT,
  `IDWeeklyRatePlan` int DEFAULT NULL,
  `Description` varchar(255) DEFAULT NULL,
  `Minutes` int DEFAULT NULL,
  `Cost` double DEFAULT NULL,
  `Limit` int DEFAULT NULL,
  `Duration` int DEFAULT NULL,
  `AllowSale` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDTimeRate`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `TrafficRates` (
  `IDTrafficRate` int NOT NULL AUTO_INCREMENT,
  `IDWeeklyRatePlan` int DEFAULT NULL,
  `Description` varchar(255) DEFAULT NULL,
  `Mb` int DEFAULT NULL,
  `Cost` double DEFAULT NULL,
  `Limit` int DEFAULT NULL,
  `Duration` int DEFAULT NULL,
  `AllowSale` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDTrafficRate`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `UserAlerts` (
  `IDUserAlert` int NOT NULL AUTO_INCREMENT,
  `Html` longtext,
  `Width` int DEFAULT NULL,
  `Height` int DEFAULT NULL,
  `FullScreen` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDUserAlert`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `UserFiles` (
  `IDUserFile` int NOT NULL AUTO_INCREMENT,
  `StartingFile` varchar(255) DEFAULT NULL,
  `FileToLoad` varchar(255) DEFAULT NULL,
  `FileOnClient` varchar(255) DEFAULT NULL,
  `Upgradable` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDUserFile`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `UserFilesGroup` (
  `IDUserFileGroup` int NOT NULL AUTO_INCREMENT,
  `IDUserFile` int DEFAULT NULL,
  `IDGroup` int DEFAULT NULL,
  PRIMARY KEY (`IDUserFileGroup`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `UserRegistryKeys` (
  `IDUserRegistryKey` int NOT NULL AUTO_INCREMENT,
  `RegKeyClient` varchar(255) DEFAULT NULL,
  `Upgradable` bit(1) DEFAULT b'0',
  `KeyDataType` int DEFAULT NULL,
  `KeyDataDWORD` varchar(255) DEFAULT NULL,
  `KeyDataString` longtext,
  `KeyDataBinary` longtext,
  `KeyDataExpandString` longtext,
  PRIMARY KEY (`IDUserRegistryKey`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `UserRegistryKeysGroup` (
  `IDUserRegistryKeyGroup` int NOT NULL AUTO_INCREMENT,
  `IDUserRegistryKey` int DEFAULT NULL,
  `IDGroup` int DEFAULT NULL,
  PRIMARY KEY (`IDUserRegistryKeyGroup`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `UserRegistryKeysValues` (
  `IDUserRegistryKeyValue` int NOT NULL AUTO_INCREMENT,
  `IDUser` int DEFAULT NULL,
  `IDUserRegistryKey` int DEFAULT NULL,
  `KeyDataValue` longtext,
  PRIMARY KEY (`IDUserRegistryKeyValue`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Users` (
  `IDUser` int NOT NULL AUTO_INCREMENT,
  `Login` varchar(255) DEFAULT NULL,
  `Password` varchar(255) DEFAULT NULL,
  `PasswordMD5` varchar(255) DEFAULT NULL,
  `Name` varchar(255) DEFAULT NULL,
  `LastName` varchar(255) DEFAULT NULL,
  `Address` varchar(255) DEFAULT NULL,
  `ZIPCODE` varchar(255) DEFAULT NULL,
  `City` varchar(255) DEFAULT NULL,
  `Province` varchar(255) DEFAULT NULL,
  `Country` varchar(255) DEFAULT NULL,
  `Telephone` varchar(255) DEFAULT NULL,
  `MobilePhone` varchar(255) DEFAULT NULL,
  `EMail` varchar(255) DEFAULT NULL,
  `BornDate` datetime DEFAULT NULL,
  `IDDocumentType` int DEFAULT NULL,
  `DocumentIssuedBy` varchar(255) DEFAULT NULL,
  `DocumentNumber` varchar(255) DEFAULT NULL,
  `Language` int DEFAULT NULL,
  `CreationDate` datetime DEFAULT NULL,
  `RegisteredBySMS` bit(1) DEFAULT b'0',
  `TermsOfUseAccepted` bit(1) DEFAULT b'0',
  `ClearChoiceDriveUser` int DEFAULT 0,
  `Note` longtext,
  `UserType` int DEFAULT NULL,
  `Disabled` bit(1) DEFAULT b'0',
  `Logged` bit(1) DEFAULT b'0',
  `Sold` bit(1) DEFAULT b'0',
  `TicketExpiration` datetime DEFAULT NULL,
  `AccountWithExpiration` bit(1) DEFAULT b'0',
  `AccountExpiration` datetime DEFAULT NULL,
  `MACAddress` varchar(255) DEFAULT NULL,
  `IDGroup` int DEFAULT NULL,
  `IDKioskGroup` int DEFAULT NULL,
  `IDWeeklyRatePlan` int DEFAULT NULL,
  `IDWIFIWeeklyRatePlan` int DEFAULT NULL,
  `IDVoIPWeeklyRatePlan` int DEFAULT NULL,
  `WIFIAccess` bit(1) DEFAULT b'0',
  `DisableWIFIPostPaid` bit(1) DEFAULT b'0',
  `NavigationMode` int DEFAULT NULL,
  `Balance` double DEFAULT NULL,
  `AvailableTime` datetime DEFAULT NULL,
  `AvailableKB` int DEFAULT NULL,
  `FlatStartingDate` datetime DEFAULT NULL,
  `FlatEndDate` datetime DEFAULT NULL,
  `IDCurrentSubscription` int DEFAULT NULL,
  `SubscriptionWithExpiration` bit(1) DEFAULT b'0',
  `LastCreditDateReset` datetime DEFAULT NULL,
  `Transfer` bit(1) DEFAULT b'0',
  `TransfersLog` longtext,
  PRIMARY KEY (`IDUser`),
  KEY `IX_Users_Login` (`Login`),
  KEY `IX_Users_MACAddress` (`MACAddress`),
  KEY `IX_Users_MobilePhone` (`MobilePhone`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `VoIPCarrier` (
  `IDVoIPCarrier` int NOT NULL AUTO_INCREMENT,
  `Name` varchar(255) DEFAULT NULL,
  `Address` varchar(255) DEFAULT NULL,
  `Port` int DEFAULT NULL,
  `UserName` varchar(255) DEFAULT NULL,
  `Password` varchar(255) DEFAULT NULL,
  `Default` bit(1) DEFAULT b'0',
  PRIMARY KEY (`IDVoIPCarrier`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `VoIPCarrierRates` (
  `IDVoIPCarrierRate` int NOT NULL AUTO_INCREMENT,
  `IDVoIPCarrier` int DEFAULT NULL,
  `ZoneCode` varchar(255) DEFAULT NULL,
  `ZoneName` varchar(255) DEFAULT NULL,
  `RateType` int DEFAULT NULL,
  `ResponseCharge` double DEFAULT NULL,
  `MinutCost` double DEFAULT NULL,
  `StepCost` double DEFAULT NULL,
  `StepDuration` int DEFAULT NULL,
  `Profit` double DEFAULT NULL,
  PRIMARY KEY (`IDVoIPCarrierRate`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `VoIPDailyRatePlans` (
  `IDVoIPDailyRatePlans` int NOT NULL AUTO_INCREMENT,
  `IDVoIPWeeklyRatePlan` int DEFAULT NULL,
  `DayOfWeek` int DEFAULT NULL,
  `IDVoIPRate` int DEFAULT NULL,
  PRIMARY KEY (`IDVoIPDailyRatePlans`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `VoIPRates` (
  `IDVoIPRate` int NOT NULL AUTO_INCREMENT,
  `Name` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDVoIPRate`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `VoIPWeeklyRatePlans` (
  `IDVoipWeeklyRatePlan` int NOT NULL AUTO_INCREMENT,
  `Name` varchar(255) DEFAULT NULL,
  `Constant` bit(1) DEFAULT b'0',
  `IDVoIPConstantRate` int DEFAULT NULL,
  PRIMARY KEY (`IDVoipWeeklyRatePlan`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `VoIPZoneRates` (
  `IDVoIPZoneRate` int NOT NULL AUTO_INCREMENT,
  `IDVoIPRate` int DEFAULT NULL,
  `ZoneCode` varchar(255) DEFAULT NULL,
  `ZoneName` varchar(255) DEFAULT NULL,
  `RateType` int DEFAULT NULL,
  `ResponseCharge` double DEFAULT NULL,
  `RoutingMode` int DEFAULT NULL,
  `IDVoIPCarrier` int DEFAULT NULL,
  `MinutCost` double DEFAULT NULL,
  `StepCost` double DEFAULT NULL,
  `StepDuration` int DEFAULT NULL,
  PRIMARY KEY (`IDVoIPZoneRate`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `WeeklyRatePlans` (
  `IDWeeklyRatePlan` int NOT NULL AUTO_INCREMENT,
  `Name` varchar(255) DEFAULT NULL,
  `Constant` bit(1) DEFAULT b'0',
  `IDConstantRate` int DEFAULT NULL,
  PRIMARY KEY (`IDWeeklyRatePlan`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `Workstations` (
  `IDWorkstation` int NOT NULL AUTO_INCREMENT,
  `ComputerName` varchar(255) DEFAULT NULL,
  `PublicHostName` varchar(255) DEFAULT NULL,
  `Alias` varchar(255) DEFAULT NULL,
  `MacAddress` varchar(255) DEFAULT NULL,
  `IP` varchar(255) DEFAULT NULL,
  `IDUser` int DEFAULT NULL,
  `IDSession` int DEFAULT NULL,
  `IDWorkstationType` int DEFAULT NULL,
  `ConncectionType` int DEFAULT NULL,
  `InfoFlags` int DEFAULT NULL,
  `LastIamAliveSent` datetime DEFAULT NULL,
  `SIPRegistrationExpiration` datetime DEFAULT NULL,
  `IDWeeklyRatePlan` int DEFAULT NULL,
  `IDGroup` int DEFAULT NULL,
  `IDKioskGroup` int DEFAULT NULL,
  PRIMARY KEY (`IDWorkstation`),
  KEY `IX_Workstations_ComputerName` (`ComputerName`),
  KEY `IX_Workstations_IP` (`IP`),
  KEY `IX_Workstations_IDUser` (`IDUser`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `WorkstationsMenu` (
  `IDMenuItem` int NOT NULL AUTO_INCREMENT,
  `Description` varchar(255) DEFAULT NULL,
  `IDParentMenuItem` int DEFAULT NULL,
  `PositionCode` int DEFAULT NULL,
  PRIMARY KEY (`IDMenuItem`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `WorkstationTypes` (
  `IDWorkstationType` int NOT NULL AUTO_INCREMENT,
  `Name` varchar(255) DEFAULT NULL,
  `DeviceType` int DEFAULT NULL,
  `IconFile` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`IDWorkstationType`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
